// The plan usage of one Claude Code account, from the cheapest source that has it: the file the
// status-line hook writes while Claude Code runs, a recent reading of the claude command, a fresh
// run of its "/usage" report, and last the provider's OAuth usage endpoint with the account's own
// token.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "notch/accounts.h"
#include "notch/usage/reading.h"

namespace quenda::notch {

struct ClaudeInputs {
  AgentAccount account;                          // its id, configDir and whether it has a slug
  std::filesystem::path home;                    // the user's home folder
  std::filesystem::path data;                    // the application data folder
  bool in_backoff = false;                       // the endpoint may not be asked
  std::optional<CachedCliReading> previous_cli;  // the account's last reading of the command
};

// A failure comes only from the endpoint, or RateLimited(now) in back-off when no local source
// has figures. Blocking: the command may run up to the CLI limit and curl up to its own.
UsageOutcome read_claude_usage(const ClaudeInputs& inputs, const ReaderSettings& settings = {});

// The status-line file's reading ("ai-usage/claude/<id>.json" of the data folder): none when it is
// missing, older than 30 minutes, has no window or predates a reset.
std::optional<UsageReading> read_statusline_usage(const std::filesystem::path& data, std::string_view account_id,
                                                  std::uint64_t now_ms);

// One element of the status-line file's "windows"; none without a text "id" and a numeric
// "usedPercent".
std::optional<LimitWindow> read_statusline_window(const Json& element);

// The windows of the endpoint's answer, sorted; none when the body is not JSON.
std::optional<std::vector<LimitWindow>> parse_claude_usage_response(std::string_view body);

}  // namespace quenda::notch
