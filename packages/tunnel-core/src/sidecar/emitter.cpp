/*
 * A thread of its own turns bursts of trigger() calls into spaced sends. run() sleeps until
 * kicked_ is set, holds back until interval_ has passed since the last real send, then has send()
 * build the status and drop it when its JSON equals last_. close() stops and joins that thread
 * before one final send(), so the closing state still goes out.
 */
#include "sidecar/emitter.h"

#include <optional>

namespace quenda::tunnel {

StateEmitter::StateEmitter(std::chrono::milliseconds interval, std::function<NetStatus()> build,
                           std::function<void(const OrderedJson&)> emit)
    : interval_(interval.count() > 0 ? interval : default_interval),
      build_(std::move(build)),
      emit_(std::move(emit)) {
  task_ = std::thread([this] { run(); });
}

void StateEmitter::trigger() {
  {
    std::lock_guard lock(wake_mutex_);
    kicked_ = true;
  }
  wake_.notify_one();
}

void StateEmitter::run() {
  std::optional<std::chrono::steady_clock::time_point> last_sent;
  std::unique_lock lock(wake_mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || kicked_; });
    if (stopping_) return;
    if (last_sent) {
      auto due = *last_sent + interval_;
      if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    }
    // Cleared before the build, so a trigger() that arrives during send() starts another round.
    kicked_ = false;
    lock.unlock();
    bool sent = send();
    lock.lock();
    if (sent) last_sent = std::chrono::steady_clock::now();
  }
}

bool StateEmitter::send() {
  OrderedJson status = to_json(build_());
  std::string bytes = status.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  std::lock_guard lock(send_mutex_);
  if (bytes == last_) return false;
  last_ = std::move(bytes);
  emit_(status);
  return true;
}

void StateEmitter::close() {
  {
    std::lock_guard lock(wake_mutex_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
  }
  wake_.notify_all();
  task_.join();
  send();
}

}  // namespace quenda::tunnel
