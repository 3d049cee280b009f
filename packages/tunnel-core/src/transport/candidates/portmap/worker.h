// The port mapper's worker thread: the one place its blocking calls run, one job at a time in
// the order posted, so the network's executor never waits for the gateway. The thread owns its
// queue: destroying the Worker never waits for a job in progress, the thread finishes the jobs
// posted and ends by itself. Jobs therefore hold what they use themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "async/signal.h"

namespace quenda::tunnel::portmap {

class Worker {
 public:
  Worker();
  // The thread ends after the jobs posted so far.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::function<void()> job);

  // Runs `job` (taken over before the first wait) on the thread and waits for it without
  // blocking the executor. Cancelling the awaiting coroutine stops the wait; the job still runs
  // to its end. The job's exception is rethrown here.
  template <typename T>
  boost::asio::awaitable<T> run(const boost::asio::any_io_executor& executor,
                                std::function<T()>&& job) {
    struct Outcome {
      explicit Outcome(boost::asio::any_io_executor executor) : done(std::move(executor)) {}
      std::optional<T> value;
      std::exception_ptr failure;
      async::Signal done;
    };
    auto outcome = std::make_shared<Outcome>(executor);
    post([outcome, job = std::move(job)] {
      try {
        outcome->value.emplace(job());
      } catch (...) {
        outcome->failure = std::current_exception();
      }
      outcome->done.set();
    });
    co_await outcome->done.async_wait(boost::asio::use_awaitable);
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    co_return std::move(*outcome->value);
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool ending = false;
  };
  static void loop(std::shared_ptr<Queue> queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace quenda::tunnel::portmap
