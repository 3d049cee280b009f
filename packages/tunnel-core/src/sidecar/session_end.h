// The end of a stdio session, bounded in time. The session waits for the replies of the requests
// still running and then closes its runtime, but a request that never returns, a network that
// does not close or a desktop that stopped reading the replies must not keep the process alive:
// once the end has begun and its limit has passed, the session gives up, logs what was still
// running and ends the process with the code it was going to return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logx/logger.h"

namespace quenda::tunnel {

// The requests running now, by id.
class RunningRequests {
 public:
  void add(std::uint64_t id, std::string cmd);
  void done(std::uint64_t id);

  // Waits until none runs or `deadline` passes; whether none runs.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

  // [{"id", "cmd"}] of the first `shown` by id, for a log line.
  nlohmann::json describe(std::size_t shown = 16) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, std::string> running_;
};

class EndWatch {
 public:
  // Ends the process with the code; it must not return.
  using Exit = std::function<void(int code)>;

  // `drain_limit` bounds the wait for running requests; the whole end, the closing of the runtime
  // included, may take `drain_limit` plus `close_limit`.
  EndWatch(Logger& logger, RunningRequests& running, Exit exit,
           std::chrono::steady_clock::duration drain_limit,
           std::chrono::steady_clock::duration close_limit);
  ~EndWatch();
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // The end has begun and the session will return `code`; later calls change nothing. Safe from
  // any thread, signal tasks included.
  void begin(int code);

  // When the wait for running requests ends (begin() having been called).
  std::chrono::steady_clock::time_point drain_deadline();

  // The requests are answered or given up on; the runtime is being closed.
  void closing();

  // The end completed in time. When the watch gave up meanwhile, this waits for the process to end.
  void finished();

  // Logs "encerramento excedeu o prazo" with the requests still running and what the end was
  // waiting for, and ends the process. A second caller waits for the first one's exit.
  [[noreturn]] void give_up();

 private:
  void watch();
  // Logs and ends the process; `lock` holds mutex_ with given_up_ set.
  [[noreturn]] void end_process(std::unique_lock<std::mutex>& lock);

  Logger& logger_;
  RunningRequests& running_;
  Exit exit_;
  std::chrono::steady_clock::duration drain_limit_;
  std::chrono::steady_clock::duration close_limit_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool begun_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool given_up_ = false;
  int code_ = 0;
  std::chrono::steady_clock::time_point begun_at_;
  std::thread task_;
};

}  // namespace quenda::tunnel
