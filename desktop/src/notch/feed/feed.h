// The agent session feed: once a second the usage bar learns which Claude Code and Codex sessions
// run for each visible account, what each is doing, since when, and in which of this program's
// terminals. The page gets "notch://sessions" only when that changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "notch/sessions.h"
#include "notch/state.h"
#include "notch/transcripts.h"

namespace quenda::notch {

// Whether the process named by a session file is that session's process: it runs, and when both
// start times are known they are at most 300 s apart. Reads the process's stat file now.
bool session_process_alive(std::uint32_t pid, std::optional<std::uint64_t> start_ms);

// The tag of the first live terminal whose shell is the process or one of its 8 nearest ancestors.
std::optional<std::string> session_pty_tag(std::uint32_t pid, const std::vector<LiveTerminal>& terminals);

// The live Claude Code sessions of one account, in display order. Session files are read only when
// they are regular files of at most 1 MiB, so nothing else in the folder can stall the feed.
std::vector<NotchSession> claude_account_sessions(const std::string& account_id, const std::filesystem::path& config_dir,
                                                  TranscriptCache& cache, const std::vector<LiveTerminal>& terminals,
                                                  std::uint64_t now_ms);

// The Codex session of one account: its newest rollout of the last 3 day folders, when written at
// most 8 s before `now_ms`.
std::optional<NotchSession> codex_account_session(const AgentAccount& account, std::uint64_t now_ms);

// One cycle of the feed; answers whether it emitted "notch://sessions".
bool run_feed_cycle(const NotchState& state);

// The feed thread's body: a cycle, then the feed period, until the run flag is cleared. A cycle
// that throws is skipped; the next one runs.
void notch_sessions_loop(NotchState state);

}  // namespace quenda::notch
