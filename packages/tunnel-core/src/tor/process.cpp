/*
 * Runs a child program with its output on a pipe and follows it to its end through a pidfd. spawn
 * starts two coroutines on one strand: pump hands output to the callback, and reap collects the
 * exit status, gives pump a limited time to finish and then releases wait. The status is shared
 * under mutex_ with exit_error, exit_code and kill.
 */
#include "tor/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace quenda::tunnel::tor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto drain_limit = 2s;

// The pidfd calls, made directly: this C library's header declares them without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Takes the error as a parameter because posix_spawn returns its error instead of setting errno.
std::runtime_error system_failure(const std::string& step, int error) {
  return std::runtime_error(step + ": " + std::strerror(error));
}

}  // namespace

// The folder goes first and so is searched first: "/opt/tor" with an old value of "/usr/lib" gives
// "/opt/tor:/usr/lib". Old entries are dropped, leaving a single definition.
std::vector<std::string> environment_with_libraries(const std::vector<std::string>& environment,
                                                    const std::string& folder) {
  std::vector<std::string> kept;
  std::string previous;
  for (const auto& entry : environment) {
    if (entry.starts_with("LD_LIBRARY_PATH=")) {
      // The name and "=" take 16 characters. An empty old value adds no ":", since the loader
      // reads an empty element as the current folder.
      if (entry.size() > 16) previous = entry.substr(16);
      continue;
    }
    kept.push_back(entry);
  }
  kept.push_back("LD_LIBRARY_PATH=" + folder + (previous.empty() ? "" : ":" + previous));
  return kept;
}

Process::Process(asio::any_io_executor executor, ProcessOptions options)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      pidfd_(strand_),
      output_(strand_),
      output_ended_(executor),
      exited_(executor) {}

Process::~Process() = default;

std::shared_ptr<Process> Process::spawn(asio::any_io_executor executor, ProcessOptions options) {
  std::shared_ptr<Process> process(new Process(executor, std::move(options)));
  const ProcessOptions& o = process->options_;
  std::string folder = std::filesystem::path(o.executable).parent_path().native();

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end would
  // hold back the end of the output. The copies made by dup2 below do not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw system_failure("create output pipe", errno);
  // Refers to the descriptor variable itself, so setting that to -1 hands the descriptor over and
  // turns the guard off.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } read_end{pipe_fds[0]}, write_end{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The child starts with default signal handling and an empty mask, whatever the tunnel set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The handling of these two signals cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> arguments{o.executable};
  arguments.insert(arguments.end(), o.arguments.begin(), o.arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings, so `arguments` must stay unchanged until the child is
  // started; the same holds for `environment`.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  if (o.libraries_beside) environment = environment_with_libraries(environment, folder);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, o.executable.c_str(), &actions, &attributes, argv.data(),
                              envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw system_failure("start " + o.executable, spawned);

  // The child is not waited for yet, so its pid still names it while the handle is taken.
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Saved before the cleanup calls, which may change errno. The child is killed and waited for
    // so that it neither runs on unwatched nor stays a zombie.
    int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw system_failure("watch " + o.executable, error);
  }
  ::close(pipe_fds[1]);
  // Marks the write end as closed. The parent must not keep it, because the pipe reports its end
  // only when no writer is left.
  pipe_fds[1] = -1;
  process->pidfd_.assign(pidfd);
  // kill uses this plain number, leaving the descriptor object to the strand.
  process->pidfd_number_ = pidfd;
  process->output_.assign(pipe_fds[0]);
  pipe_fds[0] = -1;
  // Started last, when both descriptors are in place.
  asio::co_spawn(process->strand_, process->pump(), asio::detached);
  asio::co_spawn(process->strand_, process->reap(), asio::detached);
  return process;
}

asio::awaitable<void> Process::pump() {
  auto self = shared_from_this();
  std::array<char, 4096> buffer;
  for (;;) {
    boost::system::error_code error;
    std::size_t size = co_await output_.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    // Bytes are passed on before the error is looked at. The view is valid only during the call,
    // as the next read reuses the buffer.
    if (size > 0 && options_.output) options_.output(std::string_view(buffer.data(), size));
    // Reached at the end of the output, or when reap closes the pipe.
    if (error) break;
  }
  output_ended_.set();
}

asio::awaitable<void> Process::reap() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code error;
    // A pidfd becomes readable when its process ends.
    co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, error));
    siginfo_t info{};
    // WNOHANG keeps the strand from blocking. A result of 0 with si_pid still 0 means the child
    // has not ended, and the loop waits again.
    int waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.native_handle()),
                          &info, WEXITED | WNOHANG);
    if (waited == 0 && info.si_pid != 0) {
      std::lock_guard lock(mutex_);
      reaped_ = true;
      // si_status holds the exit status after a normal exit and the signal number otherwise, so
      // the two fields are read together.
      by_signal_ = info.si_code != CLD_EXITED;
      status_code_ = info.si_status;
      break;
    }
    if (waited != 0 && errno != EINTR) {
      // Nothing left to wait for (someone else reaped it): treat it as gone.
      std::lock_guard lock(mutex_);
      reaped_ = true;
      by_signal_ = true;
      status_code_ = 0;
      break;
    }
  }
  // Output still in the pipe is read for a while; a grandchild holding the pipe open cannot keep
  // the wait going.
  asio::steady_timer limit(strand_, drain_limit);
  // The first to finish cancels the other.
  co_await (output_ended_.async_wait(asio::use_awaitable) ||
            limit.async_wait(asio::use_awaitable));
  boost::system::error_code ignored;
  // Ends a read that pump still has pending, so that pump can return.
  output_.close(ignored);
  // Set last, so whoever returns from wait finds the exit status in place.
  exited_.set();
}

asio::awaitable<void> Process::wait() {
  auto self = shared_from_this();
  co_await exited_.async_wait(asio::use_awaitable);
}

// Status 1 gives "tor exited: exit status 1" and signal 9 gives "tor exited: signal 9". A child
// collected elsewhere shows as signal 0.
std::string Process::exit_error() const {
  std::lock_guard lock(mutex_);
  if (!reaped_) return "";
  if (by_signal_) return "tor exited: signal " + std::to_string(status_code_);
  if (status_code_ != 0) return "tor exited: exit status " + std::to_string(status_code_);
  return "tor exited";
}

// -1 stands for a child still running or ended by a signal.
int Process::exit_code() const {
  std::lock_guard lock(mutex_);
  return reaped_ && !by_signal_ ? status_code_ : -1;
}

// Does nothing once the child is reaped. The pidfd keeps naming this child, so a signal cannot
// reach another process that was given the same pid.
void Process::kill(int signal) {
  std::lock_guard lock(mutex_);
  if (reaped_ || pidfd_number_ < 0) return;
  pidfd_send_signal(pidfd_number_, signal);
}

}  // namespace quenda::tunnel::tor
