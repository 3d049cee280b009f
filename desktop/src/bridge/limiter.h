// Counting limiters whose permits are taken without waiting: the bridge's connection slots, its
// shared call limit and each session's own call limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace quenda::bridge {

// One taken permit; it goes back to its limiter when destroyed, from any thread.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : free_(std::move(other.free_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      free_ = std::move(other.free_);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Gives the permit back now; a second call does nothing.
  void release() noexcept {
    if (free_) free_->fetch_add(1);
    free_.reset();
  }
  explicit operator bool() const noexcept { return free_ != nullptr; }

 private:
  friend class Limiter;
  explicit Permit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

// Copies share the same permits.
class Limiter {
 public:
  explicit Limiter(std::size_t permits) : free_(std::make_shared<std::atomic<std::size_t>>(permits)) {}

  // A permit, or none when every one is taken.
  std::optional<Permit> try_acquire() const {
    std::size_t now = free_->load();
    while (now > 0) {
      if (free_->compare_exchange_weak(now, now - 1)) return Permit(free_);
    }
    return std::nullopt;
  }
  std::size_t available() const { return free_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

}  // namespace quenda::bridge
