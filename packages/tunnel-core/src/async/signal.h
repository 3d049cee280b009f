// Signals between tasks: a one-shot Signal that stays set, and a Wakeup that holds at most one
// pending wake-up, so bursts of raises coalesce into one further pass. Both are safe to use
// from any thread; their waits honour per-operation cancellation (operation_aborted).
#pragma once

#include <boost/asio/async_result.hpp>

#include "async/waiters.h"

namespace quenda::tunnel::async {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor executor)
      : core_(std::make_shared<State>(std::move(executor))) {}

  // Sets the signal and completes every wait; later calls do nothing. A woken waiter may destroy
  // this object on another thread while set() still walks its list, so the call holds the state.
  void set() { std::shared_ptr{core_}->set(); }
  bool is_set() const {
    std::lock_guard lock(core_->mutex_);
    return core_->set_;
  }

  // Completes with no error once the signal is set (at once when it already is).
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [core = core_](auto handler) { core->wait(std::move(handler)); }, token);
  }

 private:
  using Signature = void(error_code);
  struct State : detail::Core {
    using Core::Core;
    void set() {
      std::lock_guard lock(mutex_);
      if (set_) return;
      set_ = true;
      for (auto& waiter : waiting_) complete(std::move(waiter.handler), error_code{});
      waiting_.clear();
    }
    template <typename Handler>
    void wait(Handler raw) {
      // Erased first: the erased handler puts its own state in the slot, so the watch goes on
      // the erased handler's slot.
      boost::asio::any_completion_handler<Signature> handler(std::move(raw));
      auto key = watch(handler);
      std::lock_guard lock(mutex_);
      if (set_) return complete(std::move(handler), error_code{});
      waiting_.push_back({key, std::move(handler)});
    }
    void cancel(std::uint64_t key) override {
      std::lock_guard lock(mutex_);
      if (auto handler = take(waiting_, key)) {
        complete(std::move(handler), error_code(boost::asio::error::operation_aborted));
      }
    }
    bool set_ = false;
    std::list<detail::Parked<Signature>> waiting_;
  };
  std::shared_ptr<State> core_;
};

class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor)
      : core_(std::make_shared<State>(std::move(executor))) {}

  // Wakes the waiters, or leaves one wake-up pending when nobody waits. Never blocks. Holds the
  // state for the call, as Signal::set does.
  void raise() { std::shared_ptr{core_}->raise(); }

  // Completes at the next raise, or at once (taking it) when one is pending.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [core = core_](auto handler) { core->wait(std::move(handler)); }, token);
  }

 private:
  using Signature = void(error_code);
  struct State : detail::Core {
    using Core::Core;
    void raise() {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        pending_ = true;
        return;
      }
      for (auto& waiter : waiting_) complete(std::move(waiter.handler), error_code{});
      waiting_.clear();
    }
    template <typename Handler>
    void wait(Handler raw) {
      // Erased first: the erased handler puts its own state in the slot, so the watch goes on
      // the erased handler's slot.
      boost::asio::any_completion_handler<Signature> handler(std::move(raw));
      auto key = watch(handler);
      std::lock_guard lock(mutex_);
      if (pending_) {
        pending_ = false;
        return complete(std::move(handler), error_code{});
      }
      waiting_.push_back({key, std::move(handler)});
    }
    void cancel(std::uint64_t key) override {
      std::lock_guard lock(mutex_);
      if (auto handler = take(waiting_, key)) {
        complete(std::move(handler), error_code(boost::asio::error::operation_aborted));
      }
    }
    bool pending_ = false;
    std::list<detail::Parked<Signature>> waiting_;
  };
  std::shared_ptr<State> core_;
};

}  // namespace quenda::tunnel::async
