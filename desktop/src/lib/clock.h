// The wall clock in milliseconds, the unit of every stored or reported time stamp.
#pragma once

#include <chrono>
#include <cstdint>

namespace quenda {

// Milliseconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for a moment before it.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point moment) noexcept;

// epoch_ms of the real-time clock now: 0 while the clock is set before 1970.
std::uint64_t now_ms() noexcept;

}  // namespace quenda
