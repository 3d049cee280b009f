#include "cmd/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "logx/fd.h"

extern "C" char** environ;

namespace quenda::tunnel {

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // Read with plain system calls: a process that ends mid-read fails the read (ESRCH), which a
  // stream buffer would throw out of this function.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The record is a few hundred bytes; the bound keeps a strange /proc from feeding us for ever.
  constexpr std::size_t record_limit = 4096;
  std::string record;
  char chunk[512];
  ssize_t got = 0;
  while (record.size() < record_limit && (got = ::read(fd, chunk, sizeof chunk)) > 0) {
    record.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (got < 0) return false;
  // "<pid> (<command, which may hold blanks and parentheses>) <state> <ppid> <pgrp> <session> ..."
  auto close = record.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(record.substr(close + 1));
  char state = 0;
  long long parent = 0, group = 0, session = 0;
  return static_cast<bool>(rest >> state >> parent >> group >> session);
}

std::optional<std::string> tor_version(const std::string& executable,
                                       std::chrono::milliseconds limit) {
  if (executable.empty() || executable.front() != '/') return std::nullopt;
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string argument = "--version";
  char* argv[] = {const_cast<char*>(executable.c_str()), argument.data(), nullptr};
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, executable.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return std::nullopt;

  std::string output;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd watched{read_end.get(), POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char chunk[4096];
    ssize_t got = ::read(read_end.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < 65536) output.append(chunk, static_cast<std::size_t>(got));
  }
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  std::string line = output.substr(0, output.find('\n'));
  auto first = line.find_first_not_of(" \t\r\n");
  auto last = line.find_last_not_of(" \t\r\n");
  line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  if (line.rfind("Tor version ", 0) != 0) return std::nullopt;
  return line;
}

}  // namespace quenda::tunnel
