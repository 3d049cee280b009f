#include "notch/state.h"

namespace quenda::notch {

namespace {
using namespace std::chrono_literals;
constexpr auto kFeedPeriod = 1000ms;
constexpr auto kPollPeriod = 10000ms;
}  // namespace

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
  changed_.wait_for(lock, period, [this] { return !running_; });
  return running_;
}

NotchState make_notch_state(std::weak_ptr<host::AppHandle> app, std::filesystem::path home, std::filesystem::path data,
                            Archive archive) {
  NotchState state;
  state.app = std::move(app);
  state.home = std::move(home);
  state.data = std::move(data);
  state.usage->value.snapshots = std::move(archive.snapshots);
  state.usage->value.backoff = std::move(archive.backoff);
  return state;
}

void notch_sessions_loop(NotchState state) {
  while (state.run->sleep_while_running(kFeedPeriod)) {
  }
}

void usage_poll_loop(NotchState state) {
  while (state.run->sleep_while_running(kPollPeriod)) {
  }
}

}  // namespace quenda::notch
