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

#include "lib/child.h"
#include "lib/child_env.h"
#include "lib/fd.h"

namespace quenda::terminal {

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

// The program as execve needs it: a name holding "/" as it is, any other looked up in `path` (a
// PATH value; none finds nothing) for a file this process may execute.
std::optional<std::string> locate_program(const std::string& program, const std::optional<std::string>& path);

}  // namespace quenda::terminal
