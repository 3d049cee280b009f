/*
 * Keeps the set of running requests and bounds the end of a session in time. A watch thread sleeps
 * until begin() stores the exit code and start time, then waits for finished() or for both limits
 * to run out. All flags live under mutex_, and whichever thread sets given_up_ first is the one
 * that ends the process.
 */
#include "sidecar/session_end.h"

#include <cstdlib>

namespace quenda::tunnel {

namespace {

// The thread that calls this waits for another one that is ending the process.
[[noreturn]] void wait_for_the_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void RunningRequests::add(std::uint64_t id, std::string cmd) {
  std::lock_guard lock(mutex_);
  running_[id] = std::move(cmd);
}

void RunningRequests::done(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
  if (running_.empty()) idle_.notify_all();
}

bool RunningRequests::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an empty set gives true even when the deadline has
  // already passed.
  return idle_.wait_until(lock, deadline, [this] { return running_.empty(); });
}

nlohmann::json RunningRequests::describe(std::size_t shown) const {
  std::lock_guard lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, cmd] : running_) {
    if (list.size() == shown) break;
    list.push_back({{"id", id}, {"cmd", cmd}});
  }
  return list;
}

// The thread starts in the last initializer, and task_ is declared last in the class, so the mutex
// and flags exist before watch() reads them.
EndWatch::EndWatch(Logger& logger, RunningRequests& running, Exit exit,
                   std::chrono::steady_clock::duration drain_limit,
                   std::chrono::steady_clock::duration close_limit)
    : logger_(logger),
      running_(running),
      exit_(std::move(exit)),
      drain_limit_(drain_limit),
      close_limit_(close_limit),
      task_([this] { watch(); }) {}

// Setting finished_ lets watch() return even if begin() was never called; otherwise the join would
// wait forever.
EndWatch::~EndWatch() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  task_.join();
}

void EndWatch::begin(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first call wins: begin(0) followed by begin(2) keeps code 0 and the first deadline.
    if (begun_) return;
    begun_ = true;
    code_ = code;
    begun_at_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

std::chrono::steady_clock::time_point EndWatch::drain_deadline() {
  std::lock_guard lock(mutex_);
  return begun_at_ + drain_limit_;
}

void EndWatch::closing() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

void EndWatch::finished() {
  {
    std::lock_guard lock(mutex_);
    if (!given_up_) {
      finished_ = true;
      changed_.notify_all();
      return;
    }
  }
  wait_for_the_exit();
}

void EndWatch::give_up() {
  std::unique_lock lock(mutex_);
  if (given_up_) {
    lock.unlock();
    wait_for_the_exit();
  }
  given_up_ = true;
  end_process(lock);
}

void EndWatch::end_process(std::unique_lock<std::mutex>& lock) {
  int code = code_;
  const char* waiting = closing_ ? "close" : "requests";
  // The code and the reason are copied under the lock, then logging and exit_ run without holding
  // it.
  lock.unlock();
  logger_.error("encerramento excedeu o prazo",
                {{"waiting", waiting}, {"requests", running_.describe()}});
  if (exit_) exit_(code);
  // Reached when no exit_ is set; it runs no static destructors or atexit handlers.
  std::_Exit(code);
}

void EndWatch::watch() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return finished_ || begun_; });
  if (finished_) return;
  // Counted from begin(), not from when this thread wakes: limits of 5 s and 5 s end 10 s after
  // begin().
  auto deadline = begun_at_ + drain_limit_ + close_limit_;
  if (changed_.wait_until(lock, deadline, [this] { return finished_ || given_up_; })) return;
  given_up_ = true;
  end_process(lock);
}

}  // namespace quenda::tunnel
