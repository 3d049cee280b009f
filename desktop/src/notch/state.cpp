/*
 * Builds the state the notch threads share, and gives them a flag they can sleep on and be woken
 * from, plus clocks that fall back to the real ones.
 */
#include "notch/state.h"

#include "lib/clock.h"

namespace quenda::notch {

bool RunFlag::start() {
  std::lock_guard lock(mutex_);
  if (running_) return false;
  running_ = true;
  return true;
}

bool RunFlag::stop() {
  std::lock_guard lock(mutex_);
  const bool was = running_;
  running_ = false;
  changed_.notify_all();
  return was;
}

bool RunFlag::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool RunFlag::sleep_while_running(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting and after each wake-up, so a flag cleared earlier
  // returns at once and a spurious wake-up does not cut the period short.
  changed_.wait_for(lock, period, [this] { return !running_; });
  return running_;
}

std::uint64_t NotchServices::now_wall() const { return wall_ms ? wall_ms() : now_ms(); }

std::chrono::steady_clock::time_point NotchServices::now_steady() const {
  return steady ? steady() : std::chrono::steady_clock::now();
}

NotchState make_notch_state(std::weak_ptr<host::AppHandle> app, std::filesystem::path home, std::filesystem::path data,
                            StoredUsage stored, std::shared_ptr<const NotchServices> services) {
  NotchState state;
  state.app = std::move(app);
  state.home = std::move(home);
  state.data = std::move(data);
  state.usage->value.snapshots = std::move(stored.snapshots);
  state.usage->value.backoff = std::move(stored.backoff);
  // A null `services` keeps the default object, since the refresh code dereferences the pointer
  // unchecked.
  if (services) state.services = std::move(services);
  return state;
}

}  // namespace quenda::notch
