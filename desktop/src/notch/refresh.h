// The one pass that brings the usage bar up to date: the visible accounts are read, the page gets
// "notch://usage", and crossings of the plan limits become desktop notifications. The poll loop
// runs it on a schedule: every minute while an agent works, every five minutes otherwise, and
// right after a limit window's reset time has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "notch/state.h"

namespace quenda::notch {

// Reads the visible accounts (with `profile_id`, only that one, after dropping its back-off and its
// kept claude reading), emits "notch://usage" and shows the limit alerts. An id that is not
// visible, or no visible account at all, reads and emits nothing.
void refresh_usage(const NotchState& state, const std::optional<std::string>& profile_id = std::nullopt);

// Whether the poll loop refreshes now: never read yet; busy and a minute since the last reading;
// idle and five minutes since; or a stored window's reset time fell after the last reading.
bool usage_refresh_due(const NotchUsageState& usage, bool busy, std::chrono::steady_clock::time_point now,
                       std::uint64_t now_wall_ms);

// The poll thread's body: a refresh at start, then a look every tick until the run flag is cleared.
// A refresh that throws is skipped; the loop goes on.
void usage_poll_loop(NotchState state);

}  // namespace quenda::notch
