// The task runtime of the program: an io_context run by one thread per CPU for asynchronous
// command bodies and network servers, and a pool for work that blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// Here and below, what `fn` throws is logged and goes no further.
void on_main(std::function<void()> fn);

// Run `fn` from the main loop, never inside the caller's own frame, also when called on the main
// thread: for work that must not recurse into its caller.
void on_main_later(std::function<void()> fn);

// True on the thread that runs the GTK main loop.
bool is_main_thread();

// Run `fn` on the main thread and wait at most `deadline` for its answer. Nothing when it did not
// come in time (`fn` may still run later) or `fn` threw. From the main thread itself it runs at
// once.
template <class T>
std::optional<T> on_main_wait(std::function<T()> fn, std::chrono::milliseconds deadline) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  on_main([slot, fn = std::move(fn)] {
    // Answered however `fn` ends, so a failure releases the waiter at once.
    struct Answer {
      Slot& slot;
      std::optional<T> value;
      ~Answer() {
        std::lock_guard lock(slot.mutex);
        slot.value = std::move(value);
        slot.answered = true;
        slot.done.notify_all();
      }
    } answer{*slot, std::nullopt};
    answer.value = fn();
  });
  std::unique_lock lock(slot->mutex);
  if (!slot->done.wait_for(lock, deadline, [&] { return slot->answered; })) return std::nullopt;
  return std::move(slot->value);
}

}  // namespace host
