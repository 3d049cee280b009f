// A bounded queue between tasks, safe to use from any thread. With room 0 it is a hand-off: a
// push completes only when a pop takes the item. Pushes and pops honour per-operation
// cancellation (operation_aborted); an item whose push failed was not delivered.
#pragma once

#include <boost/asio/async_result.hpp>
#include <deque>
#include <optional>
#include <vector>

#include "async/waiters.h"

namespace quenda::tunnel::async {

template <typename T>
class Queue {
 public:
  Queue(boost::asio::any_io_executor executor, std::size_t room)
      : core_(std::make_shared<State>(std::move(executor), room)) {}

  // Delivers or stores `item` when that needs no wait; false (item untouched) when the queue is
  // full or closed.
  // Every call that can wake a waiter holds the state for its length: the woken task may destroy
  // this queue on another thread before the call returns.
  bool try_push(T& item) { return std::shared_ptr{core_}->try_push(item); }

  // Completes with no error once `item` is stored or taken; Errc::closed when the queue is or
  // becomes closed before that.
  template <typename Token>
  auto async_push(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [core = core_](auto handler, T item) { core->push(std::move(item), std::move(handler)); },
        token, std::move(item));
  }

  // Completes with the oldest item; Errc::closed once the queue is closed.
  template <typename Token>
  auto async_pop(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, T)>(
        [core = core_](auto handler) { core->pop(std::move(handler)); }, token);
  }

  // Closes the queue: waiting pushes and pops fail with Errc::closed, later ones too. Returns
  // the items that were stored and never taken, oldest first.
  std::vector<T> close() { return std::shared_ptr{core_}->close(); }

  bool closed() const {
    std::lock_guard lock(core_->mutex_);
    return core_->closed_;
  }

 private:
  using PushSignature = void(error_code);
  using PopSignature = void(error_code, T);
  struct Pusher {
    detail::Parked<PushSignature> parked;
    T item;
  };

  struct State : detail::Core {
    State(boost::asio::any_io_executor executor, std::size_t room)
        : Core(std::move(executor)), room_(room) {}

    // Under the lock: hands `item` to a waiting pop or stores it; false when neither can be.
    bool place_locked(T& item) {
      if (!popping_.empty()) {
        auto popper = std::move(popping_.front());
        popping_.pop_front();
        complete(std::move(popper.handler), error_code{}, std::move(item));
        return true;
      }
      if (items_.size() < room_) {
        items_.push_back(std::move(item));
        return true;
      }
      return false;
    }

    bool try_push(T& item) {
      std::lock_guard lock(mutex_);
      return !closed_ && place_locked(item);
    }

    // The handler is erased before it is watched: the erased handler puts its own state in the
    // slot, and the watch goes on that state's slot.
    template <typename Handler>
    void push(T item, Handler handler) {
      boost::asio::any_completion_handler<PushSignature> erased(std::move(handler));
      auto key = watch(erased);
      std::lock_guard lock(mutex_);
      if (closed_) return complete(std::move(erased), error_code(Errc::closed));
      if (place_locked(item)) return complete(std::move(erased), error_code{});
      pushing_.push_back({{key, std::move(erased)}, std::move(item)});
    }

    template <typename Handler>
    void pop(Handler handler) {
      boost::asio::any_completion_handler<PopSignature> erased(std::move(handler));
      auto key = watch(erased);
      std::lock_guard lock(mutex_);
      std::optional<T> item;
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
        // The room freed goes to the oldest waiting push.
        if (!pushing_.empty()) {
          auto pusher = std::move(pushing_.front());
          pushing_.pop_front();
          items_.push_back(std::move(pusher.item));
          complete(std::move(pusher.parked.handler), error_code{});
        }
      } else if (!pushing_.empty()) {
        auto pusher = std::move(pushing_.front());
        pushing_.pop_front();
        item = std::move(pusher.item);
        complete(std::move(pusher.parked.handler), error_code{});
      }
      if (item) return complete(std::move(erased), error_code{}, std::move(*item));
      if (closed_) return complete(std::move(erased), error_code(Errc::closed), T{});
      popping_.push_back({key, std::move(erased)});
    }

    std::vector<T> close() {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& pusher : pushing_) {
        complete(std::move(pusher.parked.handler), error_code(Errc::closed));
      }
      pushing_.clear();
      for (auto& popper : popping_)
        complete(std::move(popper.handler), error_code(Errc::closed), T{});
      popping_.clear();
      std::vector<T> left(std::make_move_iterator(items_.begin()),
                          std::make_move_iterator(items_.end()));
      items_.clear();
      return left;
    }

    void cancel(std::uint64_t key) override {
      std::lock_guard lock(mutex_);
      if (auto handler = take(popping_, key)) {
        return complete(std::move(handler), error_code(boost::asio::error::operation_aborted), T{});
      }
      for (auto at = pushing_.begin(); at != pushing_.end(); ++at) {
        if (at->parked.key == key) {
          auto handler = std::move(at->parked.handler);
          pushing_.erase(at);
          return complete(std::move(handler), error_code(boost::asio::error::operation_aborted));
        }
      }
    }

    std::size_t room_;
    bool closed_ = false;
    std::deque<T> items_;
    std::list<Pusher> pushing_;
    std::list<detail::Parked<PopSignature>> popping_;
  };
  std::shared_ptr<State> core_;
};

}  // namespace quenda::tunnel::async
