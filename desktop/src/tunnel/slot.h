// A one-place hand-off of one value between two threads: the receiving end waits with a deadline,
// the sending end never blocks. Dropping the sending end without sending closes the slot, which
// wakes the receiver at once; a value sent after the receiver gave up is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quenda::tunnel {

template <class T>
class Slot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { close(); }

    explicit operator bool() const { return shared_ != nullptr; }
    // Hands the value over and closes this end. False when the receiver is gone.
    bool send(T value) {
      if (!shared_) return false;
      bool taken = false;
      {
        std::lock_guard lock(shared_->mutex);
        taken = !shared_->receiver_gone;
        if (taken) shared_->value = std::move(value);
        shared_->sender_gone = true;
      }
      shared_->changed.notify_all();
      shared_.reset();
      return taken;
    }
    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_gone = true;
      }
      shared_->changed.notify_all();
      shared_.reset();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }

    // The value, once sent; none when the deadline passed first or the sender closed without one.
    std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait_until(lock, deadline, [&] { return shared_->value || shared_->sender_gone; });
      std::optional<T> value = std::move(shared_->value);
      shared_->value.reset();
      return value;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace quenda::tunnel
