// Time stamps of log entries and protocol events.
#pragma once

#include <chrono>
#include <string>

namespace quenda::tunnel {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros of the fraction (and a zero
// fraction with its point) dropped, zone "Z": 2025-03-04T05:06:07.25Z.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace quenda::tunnel
