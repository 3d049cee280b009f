// AI coding agents among the processes of a terminal: which agent a process runs, which
// configuration folder it uses, the Claude Code or Codex session it works on, and the readers of
// the files that tell whether that agent is working.
//
// Nothing here fails: what cannot be read or understood is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/terminal/inspector.h"
#include "workspace/terminal/resume.h"

namespace quenda::terminal {

inline constexpr std::string_view kClaudeCode = "Claude Code";
inline constexpr std::string_view kCodex = "Codex";

// The display name of the agent that accepts `name` ("claude", "codex-cli", "aider.py"...).
std::optional<std::string_view> agent_cli_name(std::string_view name);
// The agent a process runs: its executable or argument 0, or a script an interpreter runs.
std::optional<std::string_view> process_agent_name(const ProcessDetails& details);
// The details that describe the agent best: a wrapper's own, or those of the native program of
// that agent it started below it.
ProcessDetails resolve_agent_process(const ProcessInspector& inspector, Pid pid,
                                     const ProcessDetails& details, std::string_view agent,
                                     ProcessDetailsCache& cache);

struct AgentConfig {
  std::string config_dir;  // display text
  std::string profile;     // the folder's profile key
  std::optional<std::string> profile_name;
  bool explicit_folder = false;  // from the process environment rather than the default folder
};
// For Claude Code and Codex; none for other agents.
std::optional<AgentConfig> agent_config_dir_of(const ProcessDetails& details, std::string_view agent,
                                               const std::filesystem::path& home);

// The flags of an agent's command line that a resume repeats (the interpreter and its script
// dropped).
std::vector<std::string> resume_args(const std::vector<std::string>& args,
                                     const ResumeFlagTable& table);

struct DetectedSession {
  enum class Source { ClaudeSessionFile, CodexRollout };
  Source source = Source::ClaudeSessionFile;
  std::filesystem::path file;  // the file that tells the session's state
  AgentSession session;
};

// The agent session running among `pids` (the shell first, then its descendants), the one nearest
// to the shell when there are several, read from `inspector`'s table. The caller holds the cache's
// mutex and has refreshed that table once for all the terminals it asks about: the reading costs
// more than the rest.
std::optional<DetectedSession> detect_agent_session(const ProcessInspector& inspector, Pid shell,
                                                    const std::vector<Pid>& pids,
                                                    ProcessDetailsCache& cache,
                                                    const std::filesystem::path& home);

enum class TurnState { Busy, Waiting, Done, Idle };
std::string_view turn_state_word(TurnState state) noexcept;  // "busy", "waiting", "done", "idle"

// A Claude Code session file as its state reader sees it.
struct ClaudeSessionState {
  std::uint64_t pid = 0;
  std::string cwd;
  TurnState state = TurnState::Idle;  // busy, waiting or idle
  bool known = false;                 // the status was recognised
  std::optional<std::uint64_t> start_ms;
  std::uint64_t status_ms = 0;
  std::string surface;  // "agent", "vscode", "desktop" or "terminal"
  std::string name;
  std::optional<std::string> session_id;
  std::optional<std::string> waiting_for;
};
std::optional<ClaudeSessionState> read_claude_session_state(std::string_view text);

// Busy after a started task, done after a completed one, none after an aborted turn or without
// task events, from the last 256 KiB of a Codex rollout file.
std::optional<TurnState> codex_turn_state(const std::filesystem::path& rollout);

}  // namespace quenda::terminal
