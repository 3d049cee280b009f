// Time stamps of log entries and protocol events.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::tunnel {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros of the fraction (and a zero
// fraction with its point) dropped, zone "Z": 2025-03-04T05:06:07.25Z.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace quenda::tunnel

namespace quenda::tunnel {

// Reads an RFC 3339 time stamp ("2025-03-04T05:06:07.25Z", "...+02:00"; up to nine fractional
// digits); nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

}  // namespace quenda::tunnel
