/*
 * Turns clock moments into unsigned millisecond stamps, stopping at zero because a negative count
 * would convert to a huge number.
 */
#include "lib/clock.h"

namespace quenda {

std::uint64_t epoch_ms(std::chrono::system_clock::time_point moment) noexcept {
  auto since_epoch = std::chrono::floor<std::chrono::milliseconds>(moment.time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

std::uint64_t now_ms() noexcept {
  return epoch_ms(std::chrono::system_clock::now());
}

}  // namespace quenda
