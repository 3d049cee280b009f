// Real processes for the inspector and agent tests: started with a chosen command line and
// environment in a process group of their own, which is killed whole at the end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenda::terminal::testing {

class RunningProcess {
 public:
  RunningProcess(const std::string& program, std::vector<std::string> args,
                 std::vector<std::string> env = {}) {
    std::vector<char*> argv, envp;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    int failed = ::posix_spawn(&pid_, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0) throw std::runtime_error("could not start " + program);
  }
  ~RunningProcess() { stop(); }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The real interpreter behind any shim in PATH, so a script's command line is "python3 <script>".
inline std::string python_program() {
  FILE* pipe = ::popen("python3 -c 'import sys; print(sys.executable)'", "r");
  if (!pipe) return {};
  char line[4096] = {};
  std::string path = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

}  // namespace quenda::terminal::testing
