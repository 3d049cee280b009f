// The real quenda-tunnel program as a child process with its three standard streams piped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "logx/fd.h"

namespace quenda::tunnel::testing {

class Child {
 public:
  // Starts QUENDA_TUNNEL_BINARY with `args`. Throws std::runtime_error when it cannot start.
  explicit Child(const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input; false when the pipe is gone.
  bool send(const std::string& bytes);
  void close_input() { input_.reset(); }
  void close_output() { output_.reset(); }

  // The next line of standard output without its line feed, or nullopt at its end or after
  // `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Waits for the exit; the exit code, 128 + the signal for a killed child, or nullopt after
  // `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Everything the child wrote to standard error (read after it exited).
  std::string error_output();

 private:
  void drain_errors();

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd errors_;
  std::string pending_;
  std::string error_text_;
};

// A child that only sleeps: a parent process the tests can kill.
pid_t spawn_sleeper();

// Reaps `pid` after killing it, so it is gone (not a zombie).
void kill_and_reap(pid_t pid);

// Runs the program to the end with no input and returns {exit code, stdout, stderr}.
struct Finished {
  int code = -1;
  std::string output;
  std::string errors;
};
Finished run_to_end(const std::vector<std::string>& args);

}  // namespace quenda::tunnel::testing
