// Reading a Claude Code session's turn from the tail of its transcript, and what the cache spares.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <fstream>

#include "notch/transcripts.h"
#include "support/temp_home.h"

namespace quenda::notch {
namespace {

namespace fs = std::filesystem;
using quenda::testing::TempHome;
using quenda::testing::write_file;

TEST(TranscriptTail, the_newest_user_or_assistant_line_decides) {
  const std::string interrupted = R"({"type":"user","message":{"content":"[Request interrupted by user for tool use]"}})";
  struct Case {
    std::string tail;
    TranscriptTurn turn;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"assistant","message":{"stop_reason":"tool_use"}})", TranscriptTurn::Working},
           {R"({"type":"assistant","message":{"stop_reason":"end_turn"}})", TranscriptTurn::Ended},
           {R"({"type":"assistant","message":{}})", TranscriptTurn::Ended},
           {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})", TranscriptTurn::Working},
           {R"({"type":"user","message":{"content":[]}})", TranscriptTurn::Working},
           {interrupted, TranscriptTurn::Ended},
           {R"({"type":"user","message":{"content":[{"text":"[Request interrupted by user"}]}})", TranscriptTurn::Ended},
           {R"({"type":"user","message":{"content":"[Request interrupted by"}})", TranscriptTurn::Working},
           {interrupted + "\r\n" + R"({"type":"summary"})" + "\nnot json\n" +
                R"({"type":"assistant","isSidechain":true,"message":{"stop_reason":"tool_use"}})" + "\n",
            TranscriptTurn::Ended},
           {"", TranscriptTurn::Undecided},
           {"{\"type\":\"summary\"}\n\n", TranscriptTurn::Undecided},
       }) {
    EXPECT_EQ(classify_transcript_tail(c.tail), c.turn) << c.tail;
  }
}

TEST(TranscriptTail, only_ids_that_stay_a_file_name_are_used) {
  for (const char* id : {"abc-123", "a.b"}) EXPECT_TRUE(is_safe_session_id(id)) << id;
  for (std::string id : {std::string(""), std::string("a/b"), std::string(".."), std::string("x..y"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_session_id(id));
  }
  EXPECT_EQ(transcript_folder_name("/home/u/my.app"), "-home-u-my-app");
}

TEST(TranscriptTurnCache, reads_a_transcript_again_only_when_its_length_or_time_changes) {
  TempHome home;
  const fs::path projects = home.path() / "projects";
  const fs::path file = projects / "-w" / "s.jsonl";
  std::string big(200'000, ' ');
  big += "\n{\"type\":\"assistant\",\"message\":{\"stop_reason\":\"tool_use\"}}\n";
  write_file(file, big);
  TranscriptCache cache;
  TurnAnswer first = claude_transcript_turn(cache, projects, "s", "/w", 1000);
  EXPECT_EQ(first.turn, TranscriptTurn::Working);
  EXPECT_EQ(first.since_ms, 1000u);
  EXPECT_EQ(cache.bytes_read, 65'536u) << "only the tail";
  EXPECT_EQ(claude_transcript_turn(cache, projects, "s", "/w", 2000).since_ms, 1000u);
  EXPECT_EQ(cache.bytes_read, 65'536u) << "unchanged: not read again";

  std::ofstream(file, std::ios::app) << R"({"type":"assistant","message":{"stop_reason":"end_turn"}})" << "\n";
  TurnAnswer ended = claude_transcript_turn(cache, projects, "s", "/w", 3000);
  EXPECT_EQ(ended.turn, TranscriptTurn::Ended);
  EXPECT_EQ(ended.since_ms, 3000u);

  // Found elsewhere under projects once, then remembered; pruning forgets it.
  write_file(projects / "other" / "t.jsonl", R"({"type":"user","message":{"content":"hi"}})");
  EXPECT_EQ(claude_transcript_turn(cache, projects, "t", "/nowhere", 4000).turn, TranscriptTurn::Working);
  EXPECT_TRUE(cache.paths.contains("t"));
  prune_transcript_cache(cache, {"s"});
  EXPECT_FALSE(cache.paths.contains("t"));
  EXPECT_FALSE(cache.since.contains("t"));
  EXPECT_TRUE(cache.turns.contains("s"));
}

}  // namespace
}  // namespace quenda::notch
