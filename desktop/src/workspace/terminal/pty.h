// The pseudo-terminal facility: a terminal pair with a size, a child started on its slave side,
// the master side to read, write and resize, and the child's end.
//
// Every descriptor made here is close-on-exec from the moment it exists, so no shell inherits
// another terminal's master or any socket of this program. The child starts with an empty signal
// mask and default dispositions, in a session of its own with the slave as its controlling
// terminal. The child is addressed through a pidfd, never by a bare process id that the kernel
// may already have handed to another process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "lib/child_env.h"

namespace quenda::terminal {

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;

 private:
  int fd_ = -1;
};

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
  // Blocks until the child ends and reaps it. Nothing when waiting failed.
  std::optional<ChildExit> wait();
  // Sends `signal` to the child unless it has already been reaped. False when nothing was sent.
  bool signal(int signal) noexcept;

 private:
  const int pid_;
  Fd pidfd_;
};

// The master side of a terminal, non-blocking, shared by its reader, its writer and whoever
// resizes it. `interrupt` wakes a reader or writer that is waiting, for good.
class Master {
 public:
  explicit Master(Fd fd);

  // Waits for output, then takes everything already waiting, up to `buffer.size()` bytes; 0 at end
  // of output (the slave side is closed everywhere), after `interrupt` or on a read error.
  std::size_t read(std::span<std::uint8_t> buffer);
  // Writes all of `bytes`; false on a write error or after `interrupt`.
  bool write_all(std::span<const std::uint8_t> bytes);
  // False when the terminal refuses the size.
  bool resize(std::uint16_t cols, std::uint16_t rows) noexcept;
  // The terminal's foreground process group; none when the terminal cannot tell.
  std::optional<int> foreground_group() const noexcept;
  void interrupt() noexcept;

 private:
  enum class Ready { Yes, Stopped };
  Ready wait_for(short events);

  Fd fd_;
  Fd stop_;  // an eventfd that becomes readable on `interrupt`
  std::atomic<bool> stopped_{false};  // for a reader that never has to wait
};

// What to start: the program, its arguments and environment changes, and its working folder.
struct PtyCommand {
  ChildCommand command;
  std::filesystem::path folder;
};

// A terminal with its child running.
struct PtyProcess {
  std::shared_ptr<Master> master;
  std::shared_ptr<Child> child;
};

// Why a start failed, in the facility's own words, and at which step.
struct PtyFailure {
  enum class Step { Open, Start };
  Step step;
  std::string text;
};

// Opens a terminal of `rows` x `cols` and starts `command` on it. The slave side is closed in this
// process before returning. SHELL is added with the account's login shell when the command's
// environment has none.
std::variant<PtyProcess, PtyFailure> start_pty(const PtyCommand& command, std::uint16_t cols,
                                               std::uint16_t rows);

// The login shell of the account that runs the program, when it is known and valid UTF-8.
std::optional<std::string> login_shell();

}  // namespace quenda::terminal
