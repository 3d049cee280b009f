// A bounded queue between a session's threads: what callers type, on its way to the input writer.
// It closes from either side: once every sender is done the receiver drains what is left and then
// hears the end; once the receiver is gone every send fails at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quenda::terminal {

template <class T>
class BoundedQueue {
 public:
  enum class Offer { Taken, Full, Closed };

  BoundedQueue(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  // Never waits.
  Offer try_push(T item) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || senders_ == 0) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(std::move(item));
    arrived_.notify_one();
    return Offer::Taken;
  }

  // The next item; none once every sender is done and nothing is left.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    return take();
  }

  // One sender will send nothing more.
  void sender_done() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    arrived_.notify_all();
  }

  // The receiver takes nothing more: later sends fail.
  void receiver_done() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

}  // namespace quenda::terminal
