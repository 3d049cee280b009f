/*
 * Pins the conversion of wall-clock moments to whole milliseconds since 1970, then uses that
 * conversion to bracket the current-time reader.
 */
#include "lib/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenda {
namespace {

TEST(Clock, epoch_ms_rounds_down_and_is_zero_before_1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point moment;
    std::uint64_t expected;
  };
  // The last row drops 999 microseconds instead of rounding up. Earlier moments must clamp to 0,
  // as a negative count in an unsigned result would wrap to a huge number.
  const std::vector<Case> cases{
      {epoch, 0},
      {epoch - nanoseconds(1), 0},
      {epoch - milliseconds(1500), 0},
      {epoch - hours(24 * 365 * 30), 0},
      {epoch + milliseconds(1741356309042) + microseconds(999), 1741356309042},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(epoch_ms(c.moment), c.expected) << c.moment.time_since_epoch().count();
  }
}

// Holds as long as the system clock is not set back between the three readings.
TEST(Clock, now_ms_reads_the_wall_clock) {
  auto before = epoch_ms(std::chrono::system_clock::now());
  auto now = now_ms();
  auto after = epoch_ms(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace quenda
