// The network's threads: one io_context run by a few threads. Every task of the network runs
// here; nothing on these threads waits for anything but the context itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace quenda::tunnel::async {

class Pool {
 public:
  // Runs the context on `threads` threads (at least one) until stop().
  explicit Pool(unsigned threads);
  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Ends the context and joins its threads; tasks still waiting are destroyed unfinished. Must
  // not be called from one of the pool's own threads. A second call does nothing.
  void stop();

  // The number of threads for the network of this machine: two to four.
  static unsigned default_threads();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Runs `task` on `executor` and waits for its result on the calling thread, which must not be
// one of the executor's own. Exceptions of the task are rethrown here.
template <typename T>
T run_and_wait(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

}  // namespace quenda::tunnel::async
