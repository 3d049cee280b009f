// A time limit on one awaitable step.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace quenda::tunnel::async {

// `step`, cancelled when `limit` passes first: then it throws operation_aborted. A failure of
// the step is rethrown at once.
template <typename T, typename Rep, typename Period>
boost::asio::awaitable<T> within(std::chrono::duration<Rep, Period> limit,
                                 boost::asio::awaitable<T> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct Outcome {
    std::optional<Value> value;
    std::exception_ptr failure;
  };
  // `||` waits for the first step that succeeds, so the step's failure travels as a value.
  auto caught = [](boost::asio::awaitable<T> step) -> boost::asio::awaitable<Outcome> {
    Outcome outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(step);
        outcome.value = true;
      } else {
        outcome.value = co_await std::move(step);
      }
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    co_return outcome;
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto done = co_await (caught(std::move(step)) || timer.async_wait(boost::asio::use_awaitable));
  if (done.index() == 1) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  Outcome outcome = std::get<0>(std::move(done));
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace quenda::tunnel::async
