// The agent session feed over real bash terminals, real session files, transcripts and Codex
// rollouts in a temporary home folder, with the wall clock injected.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <future>
#include <regex>

#include "notch/feed/feed.h"
#include "notch_fixture.h"
#include "workspace/terminal/inspector.h"
#include "workspace/terminal/manager.h"
#include "workspace/terminal/support.h"

namespace quenda::notch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::NotchWorld;
using Json = nlohmann::ordered_json;
using terminal::testing::RecordingChannel;

// Sets the modification time of `file` to `ms` Unix milliseconds.
void set_mtime(const fs::path& file, std::uint64_t ms) {
  // Splits milliseconds into seconds and microseconds: 1'800'000'000'250 becomes 1'800'000'000 s
  // and 250'000 µs. utimes takes the access time first and the modification time second; both get
  // the same value.
  const timeval times[2] = {{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)},
                            {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

// A notch world whose application also holds a terminal manager running bash, with one terminal
// tagged "feed-tag" in which a `sleep` runs in the background.
class FeedTest : public ::testing::Test {
 protected:
  // Session records are matched against live processes, so the setup has to learn the id and start
  // time of a real process under the terminal before a test can write a record that fits.
  void SetUp() override {
    terminal::TerminalManager::Options options;
    options.home = world.home.path();
    options.prefs = [] {
      terminal::TerminalPrefs prefs;
      prefs.shell = "/bin/bash";
      // Without the startup files bash behaves the same on any machine, and no user setting can
      // add output or change the commands.
      prefs.args = {"--noprofile", "--norc", "-i"};
      return prefs;
    };
    terminals = std::make_shared<terminal::TerminalManager>(std::move(options));
    world.app->states().manage(terminals);
    auto started = terminals->spawn("", 80, 24, "feed-tag", terminal::ViewOwner::desktop(), channel);
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(terminals->write_input(started.value().id, "sleep 600 & echo SLEEP=$!\n", false).ok());
    std::smatch match;
    // The terminal also echoes the typed command, which contains "SLEEP=$!". Requiring digits
    // makes only the shell's answer match.
    const std::regex pid_line("SLEEP=([0-9]+)");
    ASSERT_TRUE(channel->wait_until([&](const RecordingChannel& c) {
      const std::string bytes = c.bytes();
      return std::regex_search(bytes, match, pid_line);
    }));
    // A match holds iterators into the searched string, and the one inside the lambda is gone once
    // it returns. The search is repeated on a string that lives as long as `match` is used.
    const std::string bytes = channel->bytes();
    std::regex_search(bytes, match, pid_line);
    sleep_pid = static_cast<std::uint32_t>(std::stoul(match[1]));
    // The sleep has only just started, so the process table is read afresh before the lookup.
    terminal::shared_process_inspector().refresh_process_table();
    const auto info = terminal::shared_process_inspector().process_info(sleep_pid);
    ASSERT_TRUE(info);
    // Converted from seconds to milliseconds, the unit of "startedAt" in the session files.
    sleep_start_ms = info->start_time * 1000;
  }
  void TearDown() override {
    // googletest calls TearDown even after SetUp failed, when the id may still be 0. kill() with 0
    // would signal this process's own group, hence the guard.
    if (sleep_pid > 0) ::kill(static_cast<pid_t>(sleep_pid), SIGKILL);
    terminals->shut_down();
  }

  fs::path sessions() const { return world.home.path() / ".claude-Work" / "sessions"; }
  // The file name is fixed, so a later record takes the place of the earlier one instead of adding
  // a second session.
  void write_session(const Json& record) { testing::write_file(sessions() / "x.json", record.dump()); }
  // The offset moves the claimed start away from the real one: 0 matches it exactly, and a
  // negative value claims an earlier start.
  Json session_record(std::int64_t start_offset_s = 0) const {
    return {{"pid", sleep_pid},
            {"cwd", "/work/my.app"},
            {"startedAt", static_cast<std::int64_t>(sleep_start_ms) + start_offset_s * 1000}};
  }
  // Returns the whole history of sent feeds, oldest first, so its size counts the sends and an
  // index picks one of them.
  std::vector<host::Json> feeds() const { return world.events("notch://sessions"); }

  NotchWorld world;
  std::shared_ptr<terminal::TerminalManager> terminals;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::uint32_t sleep_pid = 0;
  std::uint64_t sleep_start_ms = 0;
};

TEST_F(FeedTest, a_session_file_naming_a_terminals_process_is_sent_once_with_the_terminals_tag) {
  EXPECT_FALSE(run_feed_cycle(*world.notch)) << "nothing runs: nothing is sent";
  write_session(session_record());
  EXPECT_TRUE(run_feed_cycle(*world.notch));
  EXPECT_FALSE(run_feed_cycle(*world.notch)) << "unchanged";
  const auto sent = feeds();
  ASSERT_EQ(sent.size(), 1u);
  const Json& session = sent[0]["byProfile"]["claude-work"][0];
  // The id joins the lower-case profile key, taken from the folder `.claude-Work`, with the
  // process id; the name is the last part of "cwd".
  EXPECT_EQ(session["id"], "claude-work." + std::to_string(sleep_pid));
  EXPECT_EQ(session["ptyTag"], "feed-tag");
  EXPECT_EQ(session["name"], "my.app");
  EXPECT_EQ(session["state"], "idle");
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(sent[0]["activity"].dump(), R"({"claude-work":{"state":"idle","count":1,"waiting":0,"busy":0}})");

  // Losing the last session is itself a change: one empty feed goes out so that receivers can
  // clear their display, and then there is silence again.
  fs::remove(sessions() / "x.json");
  EXPECT_TRUE(run_feed_cycle(*world.notch));
  EXPECT_FALSE(run_feed_cycle(*world.notch));
  ASSERT_EQ(feeds().size(), 2u);
  EXPECT_EQ(feeds()[1].dump(), R"({"byProfile":{},"activity":{}})");
}

TEST_F(FeedTest, a_start_time_more_than_300_seconds_off_hides_the_session) {
  // At 301 s the session is hidden, and a feed that was empty before has not changed, so nothing
  // is sent. At 300 s it appears, so the limit is inclusive.
  write_session(session_record(301));
  run_feed_cycle(*world.notch);
  EXPECT_TRUE(feeds().empty());
  write_session(session_record(300));
  run_feed_cycle(*world.notch);
  ASSERT_EQ(feeds().size(), 1u);
  // The limit holds in the other direction too. This time a session was visible before, so its
  // disappearance is sent as an empty feed.
  write_session(session_record(-301));
  run_feed_cycle(*world.notch);
  ASSERT_EQ(feeds().size(), 2u);
  EXPECT_TRUE(feeds()[1]["byProfile"].empty());
}

TEST_F(FeedTest, without_a_status_a_transcript_asking_for_a_tool_is_busy_since_it_was_first_seen) {
  Json record = session_record();
  record["sessionId"] = "s1";
  write_session(record);
  // The folder name is "/work/my.app" with both the slashes and the dot turned into hyphens; the
  // file is named after the session id.
  const fs::path transcript = world.home.path() / ".claude-Work" / "projects" / "-work-my-app" / "s1.jsonl";
  testing::write_file(transcript, R"({"type":"user","message":{"content":"go"}}
{"type":"assistant","message":{"stop_reason":"tool_use"}}
)");
  const std::uint64_t first = world.clocks->wall;
  run_feed_cycle(*world.notch);
  // The clock moves but the busy turn keeps the time it was first seen. Were "sinceMs" renewed in
  // each cycle, every cycle would differ and send again.
  world.clocks->advance(5s);
  run_feed_cycle(*world.notch);
  ASSERT_EQ(feeds().size(), 1u) << "the same busy turn is no change";
  const Json session = feeds()[0]["byProfile"]["claude-work"][0];
  EXPECT_EQ(session["state"], "busy");
  EXPECT_EQ(session["sinceMs"], first);
  {
    // The feed's value is read under its mutex, and the inner block releases it before the next
    // cycle runs.
    std::lock_guard lock(world.notch->feed->mutex);
    EXPECT_TRUE(world.notch->feed->value.any_busy);
  }

  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // cycle reads it. The last assistant entry decides: the turn has ended, and "sinceMs" restarts
  // at the current time.
  std::ofstream(transcript, std::ios::app) << R"({"type":"assistant","message":{"stop_reason":"end_turn"}})" << "\n";
  run_feed_cycle(*world.notch);
  ASSERT_EQ(feeds().size(), 2u);
  EXPECT_EQ(feeds()[1]["byProfile"]["claude-work"][0]["state"], "idle");
  EXPECT_EQ(feeds()[1]["byProfile"]["claude-work"][0]["sinceMs"], world.clocks->wall.load());
}

TEST_F(FeedTest, a_session_id_that_climbs_out_of_the_projects_folder_is_never_joined_into_a_path) {
  Json record = session_record();
  record["sessionId"] = "../../outside";
  write_session(record);
  // This is where the id would lead: from projects/-work-my-app, "../../outside" climbs to
  // `.claude-Work`. The transcript there asks for a tool, so reading it would show "busy" instead
  // of "idle".
  testing::write_file(world.home.path() / ".claude-Work" / "outside.jsonl",
                      R"({"type":"assistant","message":{"stop_reason":"tool_use"}})");
  run_feed_cycle(*world.notch);
  ASSERT_EQ(feeds().size(), 1u);
  EXPECT_EQ(feeds()[0]["byProfile"]["claude-work"][0]["state"], "idle");
}

TEST_F(FeedTest, a_fifo_among_the_session_files_does_not_stop_the_cycles) {
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does.
  ASSERT_EQ(::mkfifo((sessions() / "stuck.json").c_str(), 0600), 0);
  write_session(session_record());
  // Runs on another thread so that a blocked cycle is noticed by the wait below instead of
  // stopping the test at this call.
  auto cycle = std::async(std::launch::async, [&] { return run_feed_cycle(*world.notch); });
  ASSERT_EQ(cycle.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(cycle.get());
}

TEST_F(FeedTest, a_codex_rollout_shows_up_to_8000_ms_after_it_was_written) {
  const fs::path rollout = world.home.path() / ".codex" / "sessions" / "2026" / "12" / "16" / "rollout-a.jsonl";
  testing::write_file(rollout, R"({"type":"event_msg","payload":{"type":"task_complete"}})");
  testing::write_file(rollout.parent_path() / "notes.txt", "");
  const std::uint64_t written = 1'800'000'000'000;
  // Set after the file is written, since writing would replace the modification time with the real
  // one.
  set_mtime(rollout, written);
  // Exactly 8000 ms old is still shown. Only the injected clock moves afterwards, so one
  // millisecond more is what removes the session.
  world.clocks->wall = written + 8000;
  run_feed_cycle(*world.notch);
  ASSERT_EQ(feeds().size(), 1u);
  const Json session = feeds()[0]["byProfile"]["codex"][0];
  // A rollout has no process id: its id uses the file name, and "sinceMs" is the file's
  // modification time rather than the time of the cycle.
  EXPECT_EQ(session.dump(), Json({{"id", "codex.rollout-a.jsonl"}, {"profileId", "codex"}, {"name", "Codex"},
                                  {"detail", "rollout"}, {"state", "success"}, {"sinceMs", written}})
                                .dump());
  world.clocks->wall = written + 8001;
  run_feed_cycle(*world.notch);
  ASSERT_EQ(feeds().size(), 2u);
  EXPECT_FALSE(feeds()[1]["byProfile"].contains("codex"));
}

TEST_F(FeedTest, the_loop_keeps_cycling_and_ends_with_the_run_flag) {
  // The flag has to be set before the thread starts, because the loop ends when it finds the flag
  // cleared.
  ASSERT_TRUE(world.notch->run->start());
  std::thread loop(notch_sessions_loop, *world.notch);
  write_session(session_record());
  // Each feed is awaited before the next change. If the file came and went between two cycles,
  // neither feed would be sent.
  EXPECT_TRUE(terminal::testing::eventually([&] { return feeds().size() == 1; }));
  fs::remove(sessions() / "x.json");
  EXPECT_TRUE(terminal::testing::eventually([&] { return feeds().size() == 2; }));
  // Without the stop, join() would wait forever. The checks above are EXPECT, not ASSERT, so a
  // failure still gets here; destroying a thread that was not joined ends the whole program.
  world.notch->run->stop();
  loop.join();
}

}  // namespace
}  // namespace quenda::notch
