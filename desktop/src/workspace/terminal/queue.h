// A bounded queue between a session's threads. It closes from either side: once every sender is
// done the receiver drains what is left and then hears the end; once the receiver is gone every
// send fails at once.
#pragma once

#include <chrono>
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

  // Waits while the queue is full. False when the receiver is gone.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    arrived_.notify_one();
    return true;
  }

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

  // The next item, waiting no later than `deadline` (an item already waiting is taken even when the
  // deadline has passed); none when nothing came or every sender is done.
  template <class Clock, class Duration>
  std::optional<T> pop_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_ == 0; });
    return take();
  }

  // One sender will send nothing more.
  void sender_done() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    arrived_.notify_all();
  }

  // The receiver takes nothing more: waiting and later senders fail.
  void receiver_done() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    room_.notify_all();
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable room_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

}  // namespace quenda::terminal
