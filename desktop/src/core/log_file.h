// The program's log file: standard error goes to `app.log` when it is not a terminal, so a
// program started from a desktop menu still leaves its log behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quenda {

// Above this size the previous run's log is moved to "app.log.1" at start.
inline constexpr std::uintmax_t kLogRotateBytes = 5 * 1024 * 1024;

// Moves `log` to "<log>.1" (replacing an older one) when it is larger than kLogRotateBytes; a
// failure leaves it where it is.
void rotate_log_if_large(const std::filesystem::path& log);

// When standard error is not a terminal and `logs_dir` is known: creates the folder, rotates
// "app.log" and makes standard error append to it. Any failure leaves standard error as it was,
// silently: there is nowhere to report it.
void redirect_stderr_to_log(const std::optional<std::filesystem::path>& logs_dir);

}  // namespace quenda
