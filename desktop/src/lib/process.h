// Starting outside programs (git, LibreOffice, Chromium and its installer, curl, the claude
// command) and waiting for them. A program runs in a process group of its own, in the folder it is
// given, with the environment child_env makes, the default signal dispositions and an empty signal
// mask whatever this process uses, and no descriptor of this process but its three standard
// streams. It is held by a pidfd, and stays unreaped until the caller reaps it, so its process
// group id cannot pass to another group while what it left behind is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/child.h"
#include "lib/child_env.h"
#include "lib/fd.h"

namespace quenda {

// Where one standard stream of a started program goes.
enum class ChildStream {
  Null,  // the null device
  Pipe,  // a pipe whose other end the caller reads or writes
};

struct ProcessSpec {
  ChildCommand command;           // `program` is a path, or a name found on the child's own PATH
  std::filesystem::path folder;   // the folder it runs in; empty: the one this program runs in
  int folder_fd = -1;             // an open folder to run in instead, as the caller checked it
  ChildStream input = ChildStream::Null;
  ChildStream output = ChildStream::Null;
  ChildStream errors = ChildStream::Null;
};

// A started program. Not thread-safe: one owner waits, kills and reaps.
class Process {
 public:
  // Starts the program; the text of what failed when it cannot start ("<program>: <reason>").
  // Ignores SIGPIPE for this whole process on first use: a program that closes a pipe this
  // process still writes must not end this process with it.
  static std::variant<Process, std::string> start(ProcessSpec spec);

  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the whole group and reaps the program when that has not happened yet.
  ~Process();

  int pid() const noexcept { return child_->pid(); }
  // Our ends of the piped streams, non-blocking and close-on-exec; empty for a stream not piped or
  // once the caller closed it.
  Fd& input() noexcept { return input_; }
  Fd& output() noexcept { return output_; }
  Fd& errors() noexcept { return errors_; }
  // Readable once the program has ended, for a caller's own poll.
  int exit_fd() const noexcept { return child_->pidfd(); }

  // Waits until the program has ended, at most until `deadline`; true when it has.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // SIGKILL to every process of the program's group, the program first among them. Does nothing
  // once the program is reaped.
  void kill_group() noexcept;
  // Waits for the end and reaps the program, once; later calls give the same answer. Nothing when
  // waiting failed.
  std::optional<ChildExit> reap();

 private:
  explicit Process(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  void finish() noexcept;

  std::unique_ptr<Child> child_;
  Fd input_;
  Fd output_;
  Fd errors_;
  bool reaped_ = false;
  std::optional<ChildExit> exit_;
};

// A run from start to end with the output read while it runs.
struct ProcessRun {
  ProcessSpec spec;                  // its output is always piped; `errors` Pipe reads it too
  std::optional<std::string> input;  // written to standard input, then closed; none: as `spec` says
  std::size_t output_cap = 1 << 20;  // the most bytes kept of either stream; more kills the group
  std::chrono::milliseconds limit{20'000};  // the group is killed when the program runs longer
};

struct ProcessEnd {
  enum class How {
    Exited,         // ended by itself; `code` is its exit code
    Signalled,      // ended by a signal it did not get from here; `code` is the signal number
    TimedOut,       // killed at the limit
    TooMuchOutput,  // killed when a stream passed the cap
    NotStarted,     // `failure` says why
  };
  How how = How::NotStarted;
  int code = 0;
  std::string output;
  std::string errors;
  std::string failure;
};

// Starts the program, writes its input and reads its streams while it runs, and waits for its end,
// never longer than the limit plus the time the killed group takes to go. Once the program has
// ended, whatever it left running in its group is killed too, so no helper outlives its run.
ProcessEnd run_process(ProcessRun run);

// The first executable regular file named `name` in the folders of the PATH value `search_path`,
// as a shell finds it; `name` holding "/" is taken as it is.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);
// The same on this process's own PATH.
std::optional<std::filesystem::path> program_on_path(std::string_view name);

// Whether `path` (links followed) is a regular file this process may run.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace quenda
