/*
 * Passes bytes through a circular buffer under one mutex, with a condition variable for each side.
 * `start_` and `size_` mark the waiting bytes, and `exit_behind_` counts those that must be taken
 * before the exit may be. A side records that it waits before it sleeps, so pushing or taking
 * output wakes only a side that asked for it.
 */
#include "workspace/terminal/pump_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenda::terminal {

PumpQueue::PumpQueue(std::size_t capacity, std::size_t senders)
    : capacity_(capacity), ring_(new std::uint8_t[capacity]), senders_(senders) {}

bool PumpQueue::push_output(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(mutex_);
  while (!bytes.empty()) {
    if (receiver_gone_) return false;
    if (size_ == capacity_) {
      reader_waits_ = true;
      room_.wait(lock, [&] { return receiver_gone_ || size_ < capacity_; });
      continue;
    }
    // At most two pieces: up to the end of the ring, then from its start.
    std::size_t end = (start_ + size_) % capacity_;
    // With capacity 10, start 7 and size 2, four bytes go in as one at index 9 and, on the next
    // turn, three from index 0.
    std::size_t count = std::min({bytes.size(), capacity_ - size_, capacity_ - end});
    std::memcpy(ring_.get() + end, bytes.data(), count);
    size_ += count;
    bytes = bytes.subspan(count);
    if (pump_wants_ > 0 && size_ >= pump_wants_) {
      // Cleared so that further pushes do not notify again before the pump has run.
      pump_wants_ = 0;
      arrived_.notify_one();
    }
  }
  return true;
}

void PumpQueue::push_exit(ExitStatus status) {
  std::lock_guard lock(mutex_);
  // Only the first exit counts, and none is kept once the pump is gone.
  if (receiver_gone_ || exit_) return;
  exit_ = std::move(status);
  exit_behind_ = size_;
  arrived_.notify_one();
}

void PumpQueue::sender_done() {
  std::lock_guard lock(mutex_);
  if (senders_ > 0) --senders_;
  arrived_.notify_one();
}

// `bytes` must not exceed the capacity: a full ring would never satisfy it, and without a deadline
// reader and pump would wait for each other.
void PumpQueue::wait(std::size_t bytes, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return size_ >= bytes || exit_is_next() || senders_ == 0; };
  while (!ready()) {
    // Set again on each turn, because the push that wakes the pump clears it.
    pump_wants_ = bytes;
    if (deadline == Clock::time_point::max()) {
      arrived_.wait(lock);
    } else if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      break;
    }
  }
  pump_wants_ = 0;
}

std::size_t PumpQueue::take_output(std::vector<std::uint8_t>& batch, std::size_t limit) {
  std::lock_guard lock(mutex_);
  // A batch already at or over the limit takes nothing, where a plain subtraction would wrap
  // around. With limit 100 and 60 bytes held, at most 40 are taken.
  std::size_t wanted = std::min(size_, limit > batch.size() ? limit - batch.size() : 0);
  std::size_t taken = 0;
  while (taken < wanted) {
    std::size_t count = std::min(wanted - taken, capacity_ - start_);
    batch.insert(batch.end(), ring_.get() + start_, ring_.get() + start_ + count);
    start_ = (start_ + count) % capacity_;
    taken += count;
  }
  size_ -= taken;
  // Output pushed after the exit may be taken along: with 5 bytes before the exit and 8 taken, the
  // count stops at 0.
  exit_behind_ -= std::min(exit_behind_, taken);
  if (taken > 0 && reader_waits_) {
    reader_waits_ = false;
    room_.notify_one();
  }
  return taken;
}

std::optional<ExitStatus> PumpQueue::take_exit() {
  std::lock_guard lock(mutex_);
  if (!exit_is_next()) return std::nullopt;
  return std::exchange(exit_, std::nullopt);
}

bool PumpQueue::ended() {
  std::lock_guard lock(mutex_);
  return senders_ == 0 && size_ == 0 && !exit_;
}

void PumpQueue::receiver_done() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  size_ = 0;
  exit_.reset();
  // A push waiting for room wakes, sees that the receiver is gone and returns false.
  room_.notify_all();
}

}  // namespace quenda::terminal
