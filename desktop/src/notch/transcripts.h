// Whether a Claude Code session is in the middle of a turn, read from the tail of its transcript
// when its session file does not say. Each account keeps a cache of what was read, so a transcript
// is read again only when its length or modification time changes, and only its last 64 KiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::notch {

enum class TranscriptTurn { Working, Ended, Undecided };

// The per-account memory of the transcripts, keyed by session id; each map has its own lock and
// no two are held at once.
struct TranscriptCache {
  struct Classified {
    std::uint64_t mtime_ms = 0;
    std::uint64_t size = 0;
    TranscriptTurn turn = TranscriptTurn::Undecided;
  };
  struct Since {
    TranscriptTurn turn = TranscriptTurn::Working;  // never Undecided
    std::uint64_t since_ms = 0;
  };

  std::mutex turns_mutex;
  std::map<std::string, Classified> turns;
  std::mutex since_mutex;
  std::map<std::string, Since> since;
  std::mutex paths_mutex;
  std::map<std::string, std::optional<std::filesystem::path>> paths;  // what the scan of projects found
  // Bytes read from transcripts over the cache's life, so a caller can see what a cycle cost.
  std::uint64_t bytes_read = 0;  // guarded by turns_mutex
};

struct TurnAnswer {
  TranscriptTurn turn = TranscriptTurn::Undecided;
  std::uint64_t since_ms = 0;  // for Working and Ended: when the feed first saw this turn
};

// Whether a session id may name a transcript file: not empty, no "/", no NUL and no "..", so that
// a hostile session file cannot point the reader outside the projects folder.
bool is_safe_session_id(std::string_view id);

// The folder of `projects` where the transcripts of a working folder are: the folder's text with
// every "/" and "." made "-".
std::string transcript_folder_name(std::string_view cwd);

// The turn that the newest decisive line of `tail` shows: a user line means working unless it is
// the interruption notice, an assistant line means ended unless it asks for a tool.
TranscriptTurn classify_transcript_tail(std::string_view tail);

// The turn of session `session_id` of the account whose transcripts are in `projects`, with the
// time the feed first saw it (`now_ms` when new). Undecided when the id is not safe, the transcript
// cannot be found or read, or its tail decides nothing.
TurnAnswer claude_transcript_turn(TranscriptCache& cache, const std::filesystem::path& projects,
                                  const std::string& session_id, std::string_view cwd, std::uint64_t now_ms);

// Forgets every session not in `keep`.
void prune_transcript_cache(TranscriptCache& cache, const std::vector<std::string>& keep);

}  // namespace quenda::notch
