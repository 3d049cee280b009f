// Agent usage: how much of each agent profile's plan windows Claude Code and Codex have used, read
// from the records the status-line script keeps per Claude profile and from the rate limits that
// Codex writes into its session files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ipc.h"

namespace quenda::ai {

// One limit window of a plan.
struct UsageWindow {
  std::string id;     // five_hour, seven_day, primary, ...
  std::string label;  // "Sessão", "Semana", "5 h", ...
  double used_percent = 0;  // 0-100, as the agent reports it
  std::optional<std::uint64_t> window_minutes;
  std::optional<std::uint64_t> resets_at_ms;

  bool operator==(const UsageWindow&) const = default;
};

// One recent Claude Code session of a profile.
struct UsageSession {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<double> context_used_percent;
  std::optional<std::uint64_t> context_window_size;
  std::optional<double> cost_usd;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const UsageSession&) const = default;
};

inline constexpr std::string_view kClaudeAgent = "Claude Code";
inline constexpr std::string_view kCodexAgent = "Codex";
inline constexpr std::string_view kStatuslineSource = "statusline";
inline constexpr std::string_view kLegacyStatuslineSource = "statusline legado";
inline constexpr std::string_view kCodexSessionSource = "sessão do Codex";

// The usage of one agent in one profile.
struct AgentUsage {
  std::string agent;    // kClaudeAgent or kCodexAgent
  std::string profile;  // the profile key: claude, claude-work, codex, ...
  std::optional<std::string> config_dir;
  std::optional<std::string> profile_name;
  std::optional<std::string> model;
  std::vector<UsageSession> sessions;  // newest first; always empty for Codex
  std::optional<std::string> plan;
  std::vector<UsageWindow> windows;
  std::uint64_t updated_at_ms = 0;  // when the source was written; 0 when unknown
  bool stale = false;               // the source is older than six hours
  std::string source;               // one of the k...Source texts

  bool operator==(const AgentUsage&) const = default;
};

// A source written more than this long ago no longer tells the current use.
inline constexpr std::uint64_t kStaleAfterMs = 21'600'000;
bool is_stale(std::uint64_t updated_at_ms, std::uint64_t now_ms) noexcept;

// The page's form: {agent, profile, configDir, profileName, model, sessions, plan, windows,
// updatedAtMs, stale, source}; a session's optional details are left out when unknown.
host::Json agent_usage_json(const AgentUsage& usage);
// The array of {id, label, usedPercent, windowMinutes, resetsAtMs}.
host::Json usage_windows_json(const std::vector<UsageWindow>& windows);

// One status-line record file read strictly: a duplicated key, a value of the wrong type or text
// after the record makes it unreadable, and a record without windows tells nothing; both give
// none. `fallback_profile` and `fallback_config_dir` stand in for what the record leaves blank.
std::optional<AgentUsage> read_statusline_file(
    const std::filesystem::path& file, std::string fallback_profile,
    const std::optional<std::filesystem::path>& fallback_config_dir, std::string_view source);

// Why usage is cached: the page polls while agents run, and phones and the profile list ask too.
// One answer serves every caller for two seconds; the choice of Codex session files is kept for
// fifteen seconds unless the Codex folders seen in terminals change. Thread-safe.
class UsageCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the monotonic clock the ages are measured on; the steady clock when empty.
  explicit UsageCache(std::function<Clock::time_point()> now = {});

  // The usage of every Claude profile with a status-line record (in profile order), then of every
  // Codex folder of `home` or of `codex_homes` with a session file holding rate limits (in folder
  // order). Never fails: what cannot be read is left out.
  std::vector<AgentUsage> read(const std::filesystem::path& home, const std::filesystem::path& data,
                               const std::vector<std::filesystem::path>& codex_homes);

 private:
  using Newest = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

  struct Answer {
    Clock::time_point at;
    std::vector<AgentUsage> usage;
  };
  struct CodexScan {
    std::vector<std::filesystem::path> codex_homes;
    Clock::time_point at;
    Newest newest;  // (Codex folder, its newest session file)
  };

  Clock::time_point now() const;
  Newest codex_session_files(const std::filesystem::path& home,
                             const std::vector<std::filesystem::path>& codex_homes);

  std::function<Clock::time_point()> now_;
  std::mutex answer_mutex_;
  std::optional<Answer> answer_;
  std::mutex scan_mutex_;
  std::optional<CodexScan> scan_;
};

// A Codex rate-limit window ("primary", "secondary") from its JSON value; none unless it is an
// object with a numeric "used_percent".
std::optional<UsageWindow> codex_rate_window(const host::Json& value, std::string_view id);

// The usage in the last rate-limit line of one Codex session file, for the Codex folder
// `config_dir`; none when the file holds no readable rate limits.
std::optional<AgentUsage> read_codex_session_file(const std::filesystem::path& file,
                                                  const std::filesystem::path& config_dir);

// Whether a file name looks like it holds secrets (dot files, keys, tokens, credentials), so that
// a phone is neither shown nor given it.
bool is_sensitive_file_name(std::string_view name);

}  // namespace quenda::ai
