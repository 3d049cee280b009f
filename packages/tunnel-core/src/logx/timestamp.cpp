#include "logx/timestamp.h"

#include <cstdio>
#include <ctime>

namespace quenda::tunnel {

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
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
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    stamp += digits;
  }
  stamp += 'Z';
  return stamp;
}

}  // namespace quenda::tunnel
