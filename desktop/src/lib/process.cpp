/*
 * Starts a program in its own process group and, for callers that want a whole run, feeds it,
 * reads it and waits for its end under a time and size limit. Everything that allocates memory is
 * done before the fork; the child then only makes system calls and reports a failed start through
 * a close-on-exec pipe, so the parent knows whether exec worked before it hands out a Process.
 * That object owns the pipe ends and the unreaped child, and its order is fixed: kill the group
 * first, reap second. The run loop builds on it with a single poll over the streams and the
 * program's end.
 */
#include "lib/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace quenda {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec from their creation, so a program started by another thread at the
// same moment does not inherit them. The child's dup2 copies lose the flag and survive exec.
std::optional<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// F_SETFL replaces the whole set of flags, so the present ones are read first and kept. The two
// ends of a pipe have separate flags: the child's end stays blocking.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// With the signal ignored, a write to a closed pipe fails with EPIPE, which run_process handles as
// an ordinary end of input.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

// What the forked child needs, all of it built before the fork.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int streams[3];  // the descriptors that become 0, 1 and 2
  const char* folder;  // null: stay
  int folder_fd;       // -1: use `folder`
  int report_fd;       // gets errno when the program cannot be started
};

// Runs in the forked child, where only async-signal-safe calls are allowed. Never returns.
[[noreturn]] void become_child(const ChildSetup& setup) {
  // Ignored signals stay ignored across exec, so without this the program would inherit the
  // SIGPIPE setting made in start.
  reset_signals_in_child();
  int failure = 0;
  // The child makes its own group before exec. As start returns only after exec has succeeded, the
  // group exists by the time a caller can use kill_group.
  if (::setpgid(0, 0) != 0) failure = errno;
  for (int target = 0; failure == 0 && target < 3; ++target) {
    const int source = setup.streams[target];
    // dup2 onto itself keeps close-on-exec, which would close the stream at exec.
    if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) failure = errno;
    } else if (::dup2(source, target) < 0) {
      failure = errno;
    }
  }
  // An open folder wins over a path. The first failure skips all later steps, so the errno
  // reported is that of the step that failed.
  if (failure == 0 && setup.folder_fd >= 0 && ::fchdir(setup.folder_fd) != 0) failure = errno;
  if (failure == 0 && setup.folder_fd < 0 && setup.folder != nullptr && ::chdir(setup.folder) != 0) failure = errno;
  // Whatever another part of the program left open without close-on-exec stays out of the child.
  if (failure == 0) ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (failure == 0) {
    ::execve(setup.program, setup.argv, setup.envp);
    // Reached only when execve fails, as it does not return otherwise. The descriptors above were
    // marked close-on-exec, not closed, so the report pipe can still be written here.
    failure = errno;
  }
  [[maybe_unused]] ssize_t written = ::write(setup.report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Reads what `fd` has now into `into`. False at the end of the stream or on a read error; sets
// `over_cap` when `into` would pass `cap`.
bool drain(int fd, std::string& into, std::size_t cap, bool& over_cap) {
  // Needs a non-blocking descriptor: the loop reads until EAGAIN, and on a blocking one it would
  // hang once the pipe is empty.
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      // `into` never grows past `cap`, so the subtraction cannot wrap. With a cap of 1048576 and
      // 1040000 bytes held, 8576 are free: a read of 16384 is dropped whole and `over_cap` is set.
      if (static_cast<std::size_t>(got) > cap - into.size()) {
        over_cap = true;
        return true;
      }
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    return false;
  }
}

ProcessEnd not_started(std::string why) {
  ProcessEnd end;
  end.how = ProcessEnd::How::NotStarted;
  end.failure = std::move(why);
  return end;
}

}  // namespace

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  // The regular-file test is needed because folders usually carry the execute permission too.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  // Returned without a check; a path that cannot be run shows up later as the exec failure that
  // start reports.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  // Entries are tried from left to right: for "git", "/usr/bin::/opt" gives /usr/bin/git, ./git
  // and /opt/git.
  std::string_view rest = search_path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry is the current folder.
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : std::string(folder)) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_program(name, path);
}

std::variant<Process, std::string> Process::start(ProcessSpec spec) {
  ignore_sigpipe_once();
  const std::string& named = spec.command.program;
  child_env(spec.command);
  // `envp` and `search_path` both point into these strings, so the block must stay unchanged until
  // the fork. The search uses the PATH the child will get, not the one of this process.
  std::vector<std::string> entries = spec.command.environment_block();
  std::string_view search_path;
  for (const std::string& entry : entries) {
    if (entry.starts_with("PATH=")) search_path = std::string_view(entry).substr(5);
  }
  const std::optional<std::filesystem::path> program = find_program(named, search_path);
  if (!program) return named + ": " + errno_text(ENOENT);
  const std::string program_text = program->string();

  // The program sees the name as the caller gave it as its argument 0, while exec gets the path
  // that was found.
  std::vector<std::string> words{named};
  words.insert(words.end(), spec.command.args.begin(), spec.command.args.end());
  std::vector<char*> argv;
  // Pointers are taken only after `words` is complete, because adding a word could move the
  // strings.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string folder = spec.folder.string();

  Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return "/dev/null: " + errno_text(errno);
  std::optional<Pipe> pipes[3];
  const ChildStream wanted[3] = {spec.input, spec.output, spec.errors};
  for (int stream = 0; stream < 3; ++stream) {
    if (wanted[stream] != ChildStream::Pipe) continue;
    pipes[stream] = make_pipe();
    if (!pipes[stream]) return "pipe: " + errno_text(errno);
  }
  // Tells a started program from a failed one: a successful exec closes the child's write end and
  // the read below gets 0 bytes; a failure delivers one whole errno value.
  std::optional<Pipe> report = make_pipe();
  if (!report) return "pipe: " + errno_text(errno);

  const int child_ends[3] = {pipes[0] ? pipes[0]->read.get() : null_device.get(),
                             pipes[1] ? pipes[1]->write.get() : null_device.get(),
                             pipes[2] ? pipes[2]->write.get() : null_device.get()};
  const ChildSetup setup{program_text.c_str(),
                         argv.data(),
                         envp.data(),
                         {child_ends[0], child_ends[1], child_ends[2]},
                         folder.empty() ? nullptr : folder.c_str(),
                         spec.folder_fd,
                         report->write.get()};
  const pid_t pid = ::fork();
  if (pid < 0) return "fork: " + errno_text(errno);
  if (pid == 0) become_child(setup);

  // Opened before anyone can reap the child, so the pidfd always names this child.
  Fd pidfd = open_pidfd(pid);
  // Saved at once, since closing the descriptors below may change errno.
  const int pidfd_error = errno;
  // This process must give up its own write end, or the read below would never see the end of the
  // pipe after a successful exec.
  report->write = Fd();
  null_device = Fd();

  int start_error = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof start_error) || !pidfd) {
    ::waitpid(pid, nullptr, 0);
    return named + ": " + errno_text(pidfd ? start_error : pidfd_error);
  }

  // From here on an early return is covered by the destructor, which kills and reaps.
  Process process(std::make_unique<Child>(pid, std::move(pidfd)));
  Fd* ours[3] = {&process.input_, &process.output_, &process.errors_};
  // Input keeps the write end, the other two the read end. The child's ends stay in `pipes` and go
  // when start returns; a write end still held here would keep the output from ever reaching its
  // end.
  for (int stream = 0; stream < 3; ++stream) {
    if (!pipes[stream]) continue;
    *ours[stream] = stream == 0 ? std::move(pipes[stream]->write) : std::move(pipes[stream]->read);
    set_nonblocking(ours[stream]->get());
  }
  return process;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The program held so far is killed and reaped before its handle is replaced. Moving `child_`
    // leaves `other` with null, so its destructor does nothing.
    finish();
    child_ = std::move(other.child_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
    reaped_ = other.reaped_;
    exit_ = std::move(other.exit_);
  }
  return *this;
}

Process::~Process() { finish(); }

void Process::finish() noexcept {
  if (!child_ || reaped_) return;
  kill_group();
  reap();
}

bool Process::wait_until(SteadyClock::time_point deadline) { return reaped_ || child_->wait_until(deadline); }

void Process::kill_group() noexcept {
  // Unreaped, the program keeps its process id, which is also its group's id, from being reused.
  if (!reaped_) ::kill(-child_->pid(), SIGKILL);
}

std::optional<ChildExit> Process::reap() {
  if (!reaped_) {
    exit_ = child_->wait();
    // Set even when the wait gave nothing, so there is no second wait and kill_group sends no
    // signal to an id that may be in use again.
    reaped_ = true;
  }
  return exit_;
}

// One loop writes and reads in turn, so a program that fills its output pipe before reading all
// its input cannot block both sides.
ProcessEnd run_process(ProcessRun run) {
  run.spec.output = ChildStream::Pipe;
  if (run.input) run.spec.input = ChildStream::Pipe;
  auto started = Process::start(std::move(run.spec));
  if (auto* failure = std::get_if<std::string>(&started)) return not_started(std::move(*failure));
  Process& process = std::get<Process>(started);

  ProcessEnd end;
  std::optional<ProcessEnd::How> killed;
  const std::string_view pending_input = run.input ? std::string_view(*run.input) : std::string_view();
  std::size_t written = 0;
  // Closed at once when there is nothing to write, so that the program sees the end of its input
  // instead of waiting for it.
  if (process.input() && pending_input.empty()) process.input() = Fd();
  bool exited = false;
  const auto deadline = SteadyClock::now() + run.limit;

  // The program's end alone is not enough: output may still sit in the pipes, so the loop goes on
  // until both are closed. The limit still applies then.
  while (!killed && (!exited || process.output() || process.errors())) {
    // Rounded up, so 0.4 ms left counts as 1 ms and not as time run out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      killed = ProcessEnd::How::TimedOut;
      break;
    }
    pollfd watched[4];
    nfds_t count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, exit_slot = -1;
    if (process.input()) in_slot = count, watched[count++] = {process.input().get(), POLLOUT, 0};
    if (process.output()) out_slot = count, watched[count++] = {process.output().get(), POLLIN, 0};
    if (process.errors()) err_slot = count, watched[count++] = {process.errors().get(), POLLIN, 0};
    if (!exited) exit_slot = count, watched[count++] = {process.exit_fd(), POLLIN, 0};
    // The cap of 60 seconds keeps the value within an int; a poll that ends early just goes round
    // the loop again.
    const int ready = ::poll(watched, count, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      killed = ProcessEnd::How::TimedOut;
      break;
    }
    // Any event counts, not only the one asked for: a closed other end is reported as a hang-up or
    // error, and the write or read then finds out which.
    if (in_slot >= 0 && watched[in_slot].revents != 0) {
      const ssize_t put =
          ::write(process.input().get(), pending_input.data() + written, pending_input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A program that closed its input (EPIPE) gets no more of it; that is its choice.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == pending_input.size()) {
        process.input() = Fd();
      }
    }
    bool over_cap = false;
    if (out_slot >= 0 && watched[out_slot].revents != 0 &&
        !drain(process.output().get(), end.output, run.output_cap, over_cap)) {
      process.output() = Fd();
    }
    if (err_slot >= 0 && watched[err_slot].revents != 0 &&
        !drain(process.errors().get(), end.errors, run.output_cap, over_cap)) {
      process.errors() = Fd();
    }
    if (over_cap) {
      killed = ProcessEnd::How::TooMuchOutput;
      break;
    }
    if (exit_slot >= 0 && watched[exit_slot].revents != 0) {
      exited = true;
      process.input() = Fd();
      // What the program left behind in its group goes too; its pipes then close.
      process.kill_group();
    }
  }
  // After a limit or cap this ends the program, so the reap that follows does not wait for it to
  // finish by itself.
  process.kill_group();
  const std::optional<ChildExit> exit = process.reap();
  // The reason noted here goes before the exit status, which would otherwise show just the SIGKILL
  // sent above.
  if (killed) {
    end.how = *killed;
  } else if (exit && !exit->signal) {
    end.how = ProcessEnd::How::Exited;
    end.code = static_cast<int>(exit->code);
  } else {
    end.how = ProcessEnd::How::Signalled;
    // Signal ends are taken as 128 plus the signal number, so a code of 137 becomes 9. When
    // waiting failed the code is 0.
    end.code = exit ? static_cast<int>(exit->code) - 128 : 0;
  }
  return end;
}

}  // namespace quenda
