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

}  // namespace quenda::tunnel
