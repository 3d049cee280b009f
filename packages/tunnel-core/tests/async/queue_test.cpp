// The queue between tasks: a hand-off delivers only to a taker, nothing is lost to a cancelled
// wait, and closing hands back what nobody took.
#include "async/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "async/pool.h"

namespace quenda::tunnel::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A pop or push on the queue as its own task, stopped by `stop` when given; its error.
struct Waiting {
  explicit Waiting(Pool& pool) : strand(asio::make_strand(pool.executor())) {}
  // The pool may run handlers on several threads, but a cancellation signal must not be used
  // concurrently with its slot, so the task and the emit share this strand.
  asio::strand<asio::any_io_executor> strand;
  // The slot holds one handler at a time, so one object serves one running task.
  asio::cancellation_signal stop;

  std::future<error_code> pop(Queue<int>& queue, int& into) {
    // co_spawn keeps its own copy of this lambda for as long as the task runs, but the captured
    // references must outlive the task.
    auto task = [&queue, &into]() -> asio::awaitable<error_code> {
      // as_tuple turns the failure into a value, so an aborted or closed wait comes back through
      // the future instead of being thrown.
      auto [failure, item] = co_await queue.async_pop(asio::as_tuple(asio::use_awaitable));
      into = item;
      co_return failure;
    };
    return asio::co_spawn(strand, task,
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }
  std::future<error_code> push(Queue<int>& queue, int item) {
    auto task = [&queue, item]() -> asio::awaitable<error_code> {
      auto [failure] = co_await queue.async_push(item, asio::as_tuple(asio::use_awaitable));
      co_return failure;
    };
    return asio::co_spawn(strand, task,
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }
  void cancel() {
    // The posted handler uses this object, which must still exist when it runs.
    asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
  }
};

TEST(Queue, hand_off_completes_the_push_only_when_a_pop_takes_the_item) {
  Pool pool(2);
  Queue<int> queue(pool.executor(), 0);
  Waiting pusher(pool);
  auto pushed = pusher.push(queue, 7);
  EXPECT_EQ(pushed.wait_for(100ms), std::future_status::timeout);
  int left = 8;
  EXPECT_FALSE(queue.try_push(left)) << "no room and nobody waiting";
  // Getting 7 rather than 8 also shows that the refused try_push left nothing behind.
  EXPECT_EQ(queue.async_pop(asio::use_future).get(), 7);
  EXPECT_FALSE(pushed.get());
}

TEST(Queue, cancelled_pop_loses_no_item_and_cancelled_push_delivers_none) {
  Pool pool(2);
  Queue<int> queue(pool.executor(), 1);
  Waiting popper(pool);
  int taken = -1;
  auto waiting = popper.pop(queue, taken);
  popper.cancel();
  EXPECT_EQ(waiting.get(), asio::error::operation_aborted);
  int item = 5;
  // If the aborted pop were still registered, it could take this 5 and the next pop would not get
  // it.
  EXPECT_TRUE(queue.try_push(item));
  EXPECT_EQ(queue.async_pop(asio::use_future).get(), 5) << "the aborted pop took nothing";

  int full = 1;
  // Fills the single place, so the push of 2 below has to wait.
  ASSERT_TRUE(queue.try_push(full));
  Waiting pusher(pool);
  auto blocked = pusher.push(queue, 2);
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  pusher.cancel();
  EXPECT_EQ(blocked.get(), asio::error::operation_aborted);
  EXPECT_EQ(queue.close(), std::vector<int>{1}) << "only the stored item, not the aborted one";
}

TEST(Queue, close_fails_waiters_and_later_calls_and_returns_what_was_stored) {
  Pool pool(2);
  Queue<int> queue(pool.executor(), 2);
  int one = 1;
  int two = 2;
  queue.try_push(one);
  queue.try_push(two);
  Waiting pusher(pool);
  auto blocked = pusher.push(queue, 3);
  // The timeout shows that the push of 3 is still waiting behind 1 and 2, so close() is tested
  // against a pending push and not a late one.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(queue.close(), (std::vector<int>{1, 2}));
  EXPECT_EQ(blocked.get(), Errc::closed);
  int taken = -1;
  Waiting popper(pool);
  // A pop after the close fails at once, since the stored items already went to the caller of
  // close().
  EXPECT_EQ(popper.pop(queue, taken).get(), Errc::closed);
  int late = 4;
  EXPECT_FALSE(queue.try_push(late));
}

}  // namespace
}  // namespace quenda::tunnel::async
