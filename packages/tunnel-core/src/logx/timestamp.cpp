/*
 * Writes a clock time as RFC 3339 text in UTC and reads such text back. Both directions split a
 * time into whole seconds since 1970 and a fraction counted forward from them. The reader checks
 * the fixed positions first, then the optional fraction and the zone, and gives nullopt at the
 * first mismatch.
 */
#include "logx/timestamp.h"

#include <cstdio>
#include <ctime>

namespace quenda::tunnel {

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Rounds down, not toward zero, so nanos stays within 0 to 999999999 before 1970 too: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto seconds_part = floor<seconds>(since_epoch);
  auto nanos = (since_epoch - seconds_part).count();
  std::time_t whole = static_cast<std::time_t>(seconds_part.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string stamp(text, static_cast<std::size_t>(length));
  if (nanos > 0) {
    char fraction[32];
    // Padding to nine digits keeps the leading zeros: 5 ms gives ".005000000", cut to ".005".
    // nanos is above zero here, so the trimming stops before the point.
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    stamp += digits;
  }
  stamp += 'Z';
  return stamp;
}

}  // namespace quenda::tunnel

namespace quenda::tunnel {

namespace {

// Takes exactly `count` ASCII digits from `at`, no sign or space. `value` has meaning only when
// this returns true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // The size check must come before text[4] is read: 19 characters of date and time plus at least
  // one of zone make 20.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t at = 19;
  long long nanos = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (at - first == 9) return std::nullopt;
      nanos = nanos * 10 + (text[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    // Scales to nanoseconds: ".25" was read as 25 and takes seven zeros, 250000000.
    for (std::size_t k = at - first; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offset_hours, offset_rest;
    if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_rest) || offset_hours > 23 || offset_rest > 59) {
      return std::nullopt;
    }
    // The sign is read before `at` moves on. "-05:30" gives -330, and subtracting that below makes
    // the UTC time 330 minutes later.
    offset_minutes = (offset_hours * 60 + offset_rest) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // Whole seconds first: the clock's nanoseconds cover only the years 1678 to 2261, and a time
  // outside them is refused rather than wrapped around.
  long long whole = duration_cast<seconds>(sys_days(date).time_since_epoch()).count() +
                    hour * 3600LL + minute * 60LL + second - offset_minutes * 60LL;
  // One second is held back so that adding the fraction cannot overflow.
  constexpr long long limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (whole > limit || whole < -limit) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(whole)) +
                                  duration_cast<system_clock::duration>(nanoseconds(nanos)));
}

}  // namespace quenda::tunnel
