// What a usage reader is given besides its account, and what it gives back: a reading or the
// reason there is none.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <variant>
#include <vector>

#include "lib/clock.h"
#include "notch/usage/http/curl.h"
#include "notch/usage/records.h"

namespace quenda::notch {

using UsageOutcome = std::variant<UsageReading, UsageFailure>;

// The settings of the readers; the defaults are the program's, tests change them.
struct ReaderSettings {
  std::function<std::uint64_t()> now;       // the wall clock in Unix ms; now_ms when empty
  std::chrono::milliseconds cli_limit{20'000};  // the claude command is killed past this
  // Where the claude command is looked for after the user's own folders and before PATH.
  std::vector<std::filesystem::path> system_claude{"/usr/local/bin/claude", "/usr/bin/claude"};
  CurlSettings curl;

  std::uint64_t wall_ms() const { return now ? now() : now_ms(); }
};

}  // namespace quenda::notch
