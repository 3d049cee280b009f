// A cancellation signal shared by the tasks of one session or one network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace quenda::tunnel {

class Cancellation {
 public:
  // Ends the signal and runs the registered callbacks (once; later calls do nothing).
  void cancel() {
    std::lock_guard running(callbacks_mutex_);
    std::map<std::size_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      callbacks.swap(callbacks_);
    }
    changed_.notify_all();
    for (auto& [token, callback] : callbacks) callback();
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Waits until the signal ends or `deadline` passes; returns whether it has ended.
  template <typename Clock, typename Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return cancelled_; });
  }

  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  // Runs `callback` when the signal ends, or at once when it already has. The returned token
  // unregisters it with forget().
  std::size_t on_cancel(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        callbacks_.emplace(++last_token_, std::move(callback));
        return last_token_;
      }
    }
    callback();
    return 0;
  }

  // Unregisters a callback; once this returns, the callback is not running and will not run.
  void forget(std::size_t token) {
    std::lock_guard running(callbacks_mutex_);
    std::lock_guard lock(mutex_);
    callbacks_.erase(token);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  std::mutex callbacks_mutex_;  // held while callbacks run, so forget() can wait for them
  std::map<std::size_t, std::function<void()>> callbacks_;
  std::size_t last_token_ = 0;
};

}  // namespace quenda::tunnel
