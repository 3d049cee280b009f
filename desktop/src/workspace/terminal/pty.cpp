/*
 * Opens a terminal pair, forks a child onto its slave side and wraps the master for reading and
 * writing. start_pty prepares all memory before the fork, and become_child then reports a failed
 * step as an errno value through a close-on-exec pipe. A successful execve closes that pipe, so
 * the parent reads nothing from it. Afterwards Master tries each read or write directly and sleeps
 * in wait_for only when the kernel would block, watching an eventfd there that interrupt makes
 * readable.
 */
#include "workspace/terminal/pty.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/syscall.h>

#include "lib/utf8.h"

namespace quenda::terminal {

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }


// Runs in the forked child, where only async-signal-safe calls are allowed. Never returns.
[[noreturn]] void become_child(int slave, int error_pipe, const char* program, char* const* argv,
                               char* const* envp, const char* folder) {
  // Ignored signals and the signal mask survive execve, so they have to be reset on this side of
  // it.
  reset_signals_in_child();
  int failure = 0;
  // The order matters: only a session leader without a controlling terminal can take one with
  // TIOCSCTTY.
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) failure = errno;
  for (int target = 0; failure == 0 && target < 3; ++target) {
    if (::dup2(slave, target) < 0) failure = errno;
  }
  if (failure == 0 && slave > 2) ::close(slave);
  if (failure == 0 && ::chdir(folder) < 0) failure = errno;
  // Whatever another part of the program left open without close-on-exec stays out of the shell.
  if (failure == 0) ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The descriptors above were only marked, not closed, so `error_pipe` is still open to report a
  // failed execve. execve returns only when it fails.
  if (failure == 0) {
    ::execve(program, argv, envp);
    failure = errno;
  }
  // The parent takes a complete int as the sign of failure. _exit then skips the exit handlers and
  // stream buffers copied from the parent, which must not run or be flushed twice.
  [[maybe_unused]] ssize_t written = ::write(error_pipe, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

// `fd` must already be non-blocking, as start_pty makes it; otherwise a read or write would sleep
// in the kernel, where the eventfd cannot wake it.
Master::Master(Fd fd) : fd_(std::move(fd)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Master::Ready Master::wait_for(short events) {
  pollfd fds[2] = {{fd_.get(), events, 0}, {stop_.get(), POLLIN, 0}};
  while (true) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The stop wins even when the terminal is ready too. A hang-up or error on the terminal counts
    // as ready, so the caller's next read or write meets it.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return Ready::Stopped;
    return Ready::Yes;
  }
}

std::size_t Master::read(std::span<std::uint8_t> buffer) {
  // A master hands over at most one line-discipline buffer (a few KiB) per read: the reads go on
  // while output is waiting, and poll only when there is none, so a busy terminal costs one system
  // call per piece and its reader one hand-over per burst.
  std::size_t filled = 0;
  // An empty buffer answers 0 at once, which a caller cannot tell from the end of output.
  while (filled < buffer.size()) {
    // Relaxed order is enough because the flag guards no other data. Bytes already gathered in
    // this call are dropped when it is set.
    if (stopped_.load(std::memory_order_relaxed)) return 0;
    ssize_t count = ::read(fd_.get(), buffer.data() + filled, buffer.size() - filled);
    if (count > 0) {
      filled += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      if (filled > 0) break;
      if (wait_for(POLLIN) == Ready::Stopped) return 0;
      continue;
    }
    // End of output (EIO once every slave descriptor is closed) or a read error: what came before
    // it now, 0 on the next call.
    break;
  }
  return filled;
}

bool Master::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd_.get(), bytes.data(), bytes.size());
    if (count > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // EAGAIN means the terminal's buffer is full and goes on to the poll. After any other error
    // the pieces already written stay written.
    if (count < 0 && errno != EAGAIN) return false;
    if (wait_for(POLLOUT) == Ready::Stopped) return false;
  }
  return true;
}

bool Master::resize(std::uint16_t cols, std::uint16_t rows) noexcept {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  return ::ioctl(fd_.get(), TIOCSWINSZ, &size) == 0;
}

std::optional<int> Master::foreground_group() const noexcept {
  pid_t group = ::tcgetpgrp(fd_.get());
  // Both the error value -1 and a group of 0 are answered as none.
  return group > 0 ? std::optional<int>(group) : std::nullopt;
}

void Master::interrupt() noexcept {
  // The flag stops a reader whose reads keep succeeding, the eventfd one that sleeps in poll.
  // Nothing drains the eventfd, so later waits end at once as well.
  stopped_.store(true, std::memory_order_relaxed);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_.get(), &one, sizeof one);
}

std::optional<std::string> login_shell() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed size, which becomes 1024 here; a suggestion of
  // 1,000,000 is cut to 65536.
  std::size_t size = std::clamp<long>(suggested < 0 ? 1024 : suggested, 1024, 65536);
  std::vector<char> buffer(size);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the account has no entry, and only the null `found` tells. The
  // strings of the entry point into `buffer`, so the shell is copied out before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_shell) {
    return std::nullopt;
  }
  std::string shell = found->pw_shell;
  if (shell.empty() || !is_valid_utf8(shell)) return std::nullopt;
  return shell;
}

std::variant<PtyProcess, PtyFailure> start_pty(const PtyCommand& command, std::uint16_t cols,
                                               std::uint16_t rows) {
  // The step lets a caller tell a terminal that could not be opened from a program that could not
  // be started; probe_shell picks its message by it.
  auto open_failure = [](std::string text) {
    return PtyFailure{PtyFailure::Step::Open, std::move(text)};
  };
  auto start_failure = [](std::string text) {
    return PtyFailure{PtyFailure::Step::Start, std::move(text)};
  };

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return open_failure(errno_text(errno));
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) {
    return open_failure(errno_text(errno));
  }
  char slave_name[128];
  // ptsname_r hands back the error number itself, so errno is not consulted.
  if (int error = ::ptsname_r(master.get(), slave_name, sizeof slave_name); error != 0) {
    return open_failure(errno_text(error));
  }
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return open_failure(errno_text(errno));
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  // Set before the child exists, so the program finds the right size the first time it asks.
  if (::ioctl(master.get(), TIOCSWINSZ, &size) < 0) return open_failure(errno_text(errno));
  // The flag belongs to the master's own open file description; the slave was opened separately,
  // so the child's side stays blocking.
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return open_failure(errno_text(errno));
  }

  // Everything the child needs is built here: after fork it may only make system calls.
  EnvMap environment = command.command.environment();
  if (!environment.contains("SHELL")) {
    if (std::optional<std::string> shell = login_shell()) environment["SHELL"] = *shell;
  }
  // The lookup uses the PATH the child will get, which may differ from this process's own.
  const auto path = environment.find("PATH");
  std::optional<std::string> program = locate_program(
      command.command.program, path == environment.end() ? std::nullopt : std::optional<std::string>(path->second));
  if (!program) return start_failure(command.command.program + ": " + errno_text(ENOENT));
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once `entries` is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling. The same holds for `words`, and both must outlive
  // the fork.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The child sees the name as the command gave it in argv[0], not the path that was located.
  std::vector<std::string> words{command.command.program};
  words.insert(words.end(), command.command.args.begin(), command.command.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string folder = command.folder.string();

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) < 0) return start_failure(errno_text(errno));
  Fd error_read(pipe_ends[0]);
  Fd error_write(pipe_ends[1]);

  pid_t pid = ::fork();
  if (pid < 0) return start_failure(errno_text(errno));
  if (pid == 0) {
    become_child(slave.get(), error_write.get(), program->c_str(), argv.data(), envp.data(),
                 folder.c_str());
  }
  // Opened before anyone can reap the child, so the pidfd always names this child.
  Fd pidfd = open_pidfd(pid);
  // Saved at once, since the closes and the read below can overwrite errno.
  int pidfd_error = errno;
  // Both copies have to go: an open slave here would keep the master from reporting the end of
  // output, and an open write end would keep the read below waiting after a successful execve.
  slave = Fd();
  error_write = Fd();

  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error) || !pidfd) {
    if (pidfd) {
      // The failed child is on its way out; waiting for it here keeps it from staying behind as a
      // zombie.
      Child failed(pid, std::move(pidfd));
      failed.wait();
    } else {
      ::waitpid(pid, nullptr, 0);
      child_error = pidfd_error;
    }
    return start_failure(errno_text(child_error));
  }
  return PtyProcess{std::make_shared<Master>(std::move(master)),
                    std::make_shared<Child>(pid, std::move(pidfd))};
}

std::optional<std::string> locate_program(const std::string& program, const std::optional<std::string>& path) {
  // A name with a slash is not checked here; if it cannot be run, execve reports that through the
  // pipe.
  if (program.find('/') != std::string::npos) return program;
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    std::size_t colon = rest.find(':');
    // Without a further colon substr takes all that is left, so the last folder is still tried
    // before the search gives up.
    std::string folder(rest.substr(0, colon));
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace quenda::terminal
