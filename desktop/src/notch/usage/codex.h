// The plan usage of one Codex account: from the ChatGPT usage endpoint with the tokens of the
// account's auth.json, or else from the rate limits Codex itself writes into its newest session
// ("rollout") file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "notch/usage/reading.h"

namespace quenda::notch {

// Ends in a reading, NeedsAuth, TokenExpired, RateLimited or Timeout: every other failure of the
// endpoint counts as Timeout when the rollout files have nothing. In back-off only the rollout
// files are read. Blocking: at most one curl run.
// The three newest day folders (year/month/day, greatest names first) of a Codex sessions folder.
std::vector<std::filesystem::path> codex_day_folders(const std::filesystem::path& sessions);

UsageOutcome read_codex_usage(const std::filesystem::path& config_dir, bool in_backoff,
                              const ReaderSettings& settings = {});

// The windows of the endpoint's answer in the bar's order: primary, secondary, the first Spark
// limit's two, code review's two.
std::vector<LimitWindow> read_codex_windows(const Json& answer, std::uint64_t now_ms);

// Appends the window `value` describes unless its id is already there or it has no numeric
// "used_percent".
void add_codex_window(std::vector<LimitWindow>& windows, const Json* value, std::string id,
                      std::optional<std::string> group, bool primary, std::uint64_t now_ms);

// The rate limits of the newest session file of the three newest day folders under "sessions";
// none when its last line naming "rate_limits" does not read.
std::optional<UsageReading> read_rollout_usage(const std::filesystem::path& config_dir, std::uint64_t now_ms);

}  // namespace quenda::notch
