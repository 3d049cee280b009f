// A started child process, addressed through a pidfd, never by a bare process id that the kernel
// may already have handed to another process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/fd.h"

namespace quenda {

// How a child ended.
struct ChildExit {
  std::uint32_t code = 0;             // exit code; 128 + the signal number when a signal ended it
  std::optional<std::string> signal;  // "SIGHUP", ... when a signal ended it
};

// A started child. Thread-safe: waiting, signalling and asking whether it has ended may happen
// from different threads; once the child is reaped no signal reaches its old process id.
class Child {
 public:
  Child(int pid, Fd pidfd) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const noexcept { return pid_; }
  // Readable once the child has ended.
  int pidfd() const noexcept { return pidfd_.get(); }
  // Blocks until the child ends and reaps it. Nothing when waiting failed.
  std::optional<ChildExit> wait();
  // Blocks until the child has ended or `deadline` has passed, without reaping it; true when it
  // has ended (or was already reaped).
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Sends `signal` to the child unless it has already been reaped. False when nothing was sent.
  bool signal(int signal) noexcept;

 private:
  const int pid_;
  Fd pidfd_;
};

// A pidfd of the child `pid` of this process: open it before anything can reap the child, so it
// names that child. An empty Fd with errno set when it cannot be opened.
Fd open_pidfd(int pid) noexcept;

// For a forked process about to become another program, and only there (async-signal-safe):
// every signal back to its default disposition, then an empty signal mask, whatever this process
// had set, so no handler or ignored signal of ours reaches the program.
void reset_signals_in_child() noexcept;

}  // namespace quenda
