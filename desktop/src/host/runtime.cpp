/*
 * Runs work on three kinds of thread: io_context workers for asynchronous tasks, a growing pool
 * for blocking jobs, and the main thread through GLib's default context. Each task runs inside
 * quenda::guarded. Stopping ends the io_context workers first and then waits for the pool to empty
 * its queue.
 */
#include "host/runtime.h"

#include <memory>

#include <glib.h>

#include "host/glib_glue.h"
#include "lib/guarded.h"

namespace host {

namespace {

// An idle blocking thread waits this long for more work before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(10);

}  // namespace

// A limit of 0 becomes 1, since post could otherwise never start a thread.
BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (idle_ == 0 && threads_ < max_threads_) {
    ++threads_;
    std::thread(&BlockingPool::worker, this).detach();
  } else {
    wake_.notify_one();
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      // Looked at only when the queue is empty, so jobs queued before shutdown still run.
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, kIdleLinger, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    quenda::guarded("uma tarefa do pool de bloqueio", job);
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
  --threads_;
  // Notified with the lock held, so shutdown cannot return, and the pool be destroyed, before this
  // call is done.
  all_done_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // The threads are detached, so the count stands in for joining. A pool job must not call this:
  // its own thread would keep the count above zero.
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

Runtime::Runtime(unsigned workers, std::size_t max_blocking)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(max_blocking) {
  // hardware_concurrency may answer 0 when the count is unknown; one worker is then used.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws leaves run(); the worker logs it and goes on serving.
      for (;;) {
        bool stopped = false;
        quenda::guarded("uma tarefa do runtime", [&] {
          io_.run();
          stopped = true;
        });
        if (stopped) return;
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    // A worker that stops the runtime itself cannot wait for its own end.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  // With the list empty, the destructor's second stop finds nothing to join.
  workers_.clear();
  blocking_.shutdown();
}

namespace {

gboolean run_once(gpointer data) {
  quenda::guarded("uma tarefa da thread principal", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void on_main(std::function<void()> fn) {
  if (is_main_thread()) {
    quenda::guarded("uma tarefa da thread principal", fn);
    return;
  }
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_once,
                             new std::function<void()>(std::move(fn)), free_fn);
}

void on_main_later(std::function<void()> fn) {
  // Default priority replaces the lower one idle sources usually get, so the task does not wait
  // behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), free_fn);
}

}  // namespace host
