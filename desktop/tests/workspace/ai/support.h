// What the agent tests share: a temporary home folder to fill with agent folders and files, and a
// run of the status-line script as Claude Code runs it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace quenda::ai::testing {

namespace fs = std::filesystem;

class Home {
 public:
  explicit Home(const char* name = "quenda-ai-XXXXXX") {
    std::string pattern = (fs::temp_directory_path() / name).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // Writes `relative` with its folders; a name ending in "/" is a folder.
  fs::path add(const std::string& relative, const std::string& content = "{}") const {
    const fs::path target = path_ / relative;
    if (relative.ends_with('/')) {
      fs::create_directories(target);
      return target;
    }
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
    return target;
  }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct ScriptRun {
  int status = -1;
  std::string output;
};

// Runs `python3 script` with `input` on its standard input and only `env` as its environment.
inline ScriptRun run_script(const fs::path& script, const std::string& input,
                            const std::map<std::string, std::string>& env) {
  const fs::path input_file = fs::temp_directory_path() / ("quenda-statusline-in-" + std::to_string(::getpid()) +
                                                           "-" + std::to_string(std::rand()));
  std::ofstream(input_file, std::ios::binary) << input;
  std::string command = "env -i";
  for (const auto& [name, value] : env) command += " '" + name + "=" + value + "'";
  command += " PATH=/usr/bin:/bin python3 '" + script.string() + "' < '" + input_file.string() + "'";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::remove(input_file);
  return run;
}

}  // namespace quenda::ai::testing
