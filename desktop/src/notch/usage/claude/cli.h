// The claude command's "/usage" report: finding the program, running it in a private folder, and
// reading the windows and the plan out of the text it prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notch/accounts.h"
#include "notch/usage/records.h"

namespace quenda::notch {

// The claude program to run: the first executable file among the user's usual install folders,
// the nvm versions (newest first), `system_programs`, then PATH.
std::optional<std::filesystem::path> find_claude_program(const std::filesystem::path& home,
                                                         const std::vector<std::filesystem::path>& system_programs);

// The nvm version folders of `node_folder` ordered newest first: "v22.3.0" before "v20.11.1".
std::vector<std::filesystem::path> nvm_versions_newest_first(const std::filesystem::path& node_folder);

// What "claude --print --no-session-persistence --strict-mcp-config /usage" printed for
// `account`, run in "quenda-notch-usage" of the temporary folder (made 0700; not used when it is a
// link or another user's or open to others) and killed with its children past `limit`; none when
// it did not run, ran too long or ended with a status other than 0.
std::optional<std::string> run_claude_usage_command(const std::filesystem::path& program, const AgentAccount& account,
                                                    std::chrono::milliseconds limit);

// The reading in a "/usage" text: its session and week lines, sorted, with the plan from its
// first lines; none without a "session" line. `now_ms` places reset times given without a year.
std::optional<UsageReading> parse_cli_usage(std::string_view text, std::uint64_t now_ms);

// A reset time as the report writes it ("Jan 2 at 3pm (Europe/Lisbon)"), in local time, in the
// year (this one, the last or the next) that puts it closest to `now_ms`.
std::optional<std::uint64_t> cli_reset_ms(std::string_view text, std::uint64_t now_ms);

// The plan named in the report's first four lines ("Max 5x", "Pro", ...), as written there.
std::optional<std::string> cli_plan(std::string_view text);

}  // namespace quenda::notch
