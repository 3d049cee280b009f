/*
 * Starts processes, waits for them and places them in network namespaces. run() and spawn() both
 * go through start(): run() collects the output in a pipe and waits, while spawn() returns a Child
 * that owns the process. A Holder keeps its namespace alive with a forked child that sleeps, and
 * commands join that namespace by the child's pid. Processes inherit the namespace of the thread
 * that starts them, so enter_fresh() has to come before the calls meant for the new one.
 */
#include "transport/candidates/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quenda::tunnel::testing::netns {

namespace {

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& word : argv) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Spawns `argv` with standard output and error on `output_fd`; the child's pid.
pid_t start(const std::vector<std::string>& argv, int output_fd) {
  std::vector<char*> args;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies at 1 and 2 lose the close-on-exec flag, so the command keeps them while the
  // original descriptor closes at exec.
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp() returns the error number, so errno is not consulted.
  int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("start " + joined(argv) + ": " + std::strerror(failed));
  }
  return pid;
}

}  // namespace

std::string enter_fresh() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("CAP_SYS_ADMIN to make a network namespace (unshare: ") +
           std::strerror(errno) + ")";
  }
  try {
    // This also shows early whether the ip command is there, so that its absence becomes a skip
    // and not a failure.
    run({"ip", "link", "set", "lo", "up"});
  } catch (const std::exception& error) {
    return std::string("the ip command (iproute2) in the new namespace: ") + error.what();
  }
  return "";
}

void run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    pid = start(argv, pipe_fds[1]);
  } catch (...) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw;
  }
  ::close(pipe_fds[1]);
  // Output is read to its end before the wait, because a child facing a full pipe would block and
  // never exit. The write end is already closed here, or the read would not see the end.
  std::string output;
  char buffer[4096];
  for (;;) {
    auto got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(joined(argv) + " failed: " + output);
  }
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void Child::stop() {
  // A pid of 0 or -1 would make kill() signal a whole group of processes. It also makes a second
  // stop() harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Child spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + log_path + ": " + std::strerror(errno));
  pid_t pid = -1;
  try {
    pid = start(argv, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return Child(pid);
}

Holder::Holder() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only system calls from here on: the parent has other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The byte tells the parent that the new namespace exists; a command joining earlier would
    // land in the old one.
    char status = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    for (;;) ::pause();
  }
  // Ownership is taken before the checks below, so a throw from this constructor still kills and
  // reaps the child.
  child_ = Child(pid);
  ::close(ready[1]);
  char status = 'n';
  auto got = ::read(ready[0], &status, 1);
  ::close(ready[0]);
  if (got != 1 || status != 'y') throw std::runtime_error("the namespace holder could not unshare");
  run({"ip", "link", "set", "lo", "up"});
}

std::vector<std::string> Holder::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"nsenter", "-t", std::to_string(pid()), "-n", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void veth(const std::string& here, const Holder& holder, const std::string& there) {
  run({"ip", "link", "add", here, "type", "veth", "peer", "name", there});
  run({"ip", "link", "set", there, "netns", std::to_string(holder.pid())});
  holder.run({"ip", "link", "set", there, "up"});
  run({"ip", "link", "set", here, "up"});
}

}  // namespace quenda::tunnel::testing::netns
