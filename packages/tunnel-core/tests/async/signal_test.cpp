// Signals whose waiter owns them: a task woken by a set or raise may destroy the object on
// another thread while the setting call is still inside it.
#include "async/signal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "async/pool.h"

namespace quenda::tunnel::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Parks a task on `*owned`'s wait that destroys it on waking, then wakes it with `wake` from
// this thread, many times over; the sanitizers report a wake that outlives its object.
template <typename Object, typename Wake>
void wake_an_object_its_waiter_destroys(Wake wake) {
  Pool pool(4);
  for (int round = 0; round < 300; ++round) {
    auto owned = std::make_unique<Object>(pool.executor());
    Object* object = owned.get();
    auto task = [&owned]() -> asio::awaitable<void> {
      co_await owned->async_wait(asio::use_awaitable);
      owned.reset();
    };
    auto done = asio::co_spawn(pool.executor(), task, asio::use_future);
    // The wait must be parked before the wake, or the wake finds nobody to complete.
    std::this_thread::sleep_for(round % 10 == 0 ? 1ms : 50us);
    wake(*object);
    done.get();
  }
}

TEST(Signal, a_waiter_may_destroy_the_signal_that_woke_it) {
  wake_an_object_its_waiter_destroys<Signal>([](Signal& signal) { signal.set(); });
}

TEST(Wakeup, a_waiter_may_destroy_the_wakeup_that_woke_it) {
  wake_an_object_its_waiter_destroys<Wakeup>([](Wakeup& wakeup) { wakeup.raise(); });
}

}  // namespace
}  // namespace quenda::tunnel::async
