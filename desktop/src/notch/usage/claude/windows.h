// The limit windows as both usage readers name and order them: canonical ids, the labels the page
// translates or shows, the length of each period and the order of the bar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notch/usage/records.h"

namespace quenda::notch {

// "five_hour" is "session" and "seven_day" is "weekly_all"; every other id is already canonical.
std::string canonical_window_id(std::string_view id);

// "session", "weeklyAll" and "perModel" are keys the page translates; any other id gives a text
// shown as it is: leading "weekly_" dropped, "_" as spaces, the first letter upper-cased
// ("weekly_sonnet_4" gives "Sonnet 4").
std::string window_label(std::string_view canonical_id);

// Five hours for "session", seven days for any "weekly_" id, none for the others.
std::optional<std::uint64_t> window_duration_ms(std::string_view canonical_id);

// "session" first, then "weekly_all", then the others in byte order.
bool window_order_less(const LimitWindow& a, const LimitWindow& b);
void sort_windows(std::vector<LimitWindow>& windows);

}  // namespace quenda::notch
