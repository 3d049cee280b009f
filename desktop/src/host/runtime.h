// The task runtime of the program: an io_context run by one thread per CPU for asynchronous
// command bodies and network servers, and a pool for work that blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace host {

// Threads for blocking work. Grows on demand up to its limit, so a program that rarely blocks
// does not keep hundreds of idle threads; an idle thread ends after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  // Stop taking jobs, finish the queued ones and join every thread.
  void shutdown();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // `workers` 0 means one per CPU.
  explicit Runtime(unsigned workers = 0, std::size_t max_blocking = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return blocking_; }

  // Run `task` on a worker thread; it is detached and nothing waits for it.
  void spawn(std::function<void()> task);
  // Stop the workers and the pool; queued tasks that have not started are dropped.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

// Run `fn` on the main thread (the GTK main loop). From the main thread itself it runs at once.
void on_main(std::function<void()> fn);

// Run `fn` on the main thread and wait at most `deadline` for it to finish. True when it finished
// in time; on false it may still run later. From the main thread itself it runs at once.
bool on_main_wait(std::function<void()> fn, std::chrono::milliseconds deadline);

// True on the thread that runs the GTK main loop.
bool is_main_thread();

}  // namespace host
