/*
 * Starts node on the script beside this program, reads its one JSON answer from standard output
 * and turns it into a PeerResult. run_peer() first checks that node-pty is installed, then hands
 * everything to the script as arguments and accepts the text only after exit code 0 and with the
 * required fields present. output_of() does the process work, giving the exit through `status` and
 * a failed start through `error`. Each stage that fails fills result.error and returns before the
 * next one.
 */
#include "peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace bench {

namespace {

std::filesystem::path peer_folder() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path() / "pty-peer";
}

// Runs `argv` with its standard output read whole; the child's stderr stays ours.
std::string output_of(const std::vector<std::string>& argv, int& status, std::string& error) {
  int out[2];
  // Both ends close on exec, so the child keeps only the copy that dup2 makes as its standard
  // output, and the end of the child is the end of the stream.
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the writing end has to go before the read loop, or read() would never return 0.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    // posix_spawnp returns the error number itself and does not report through errno.
    error = "could not start " + argv[0] + ": " + std::strerror(spawned);
    return {};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    // The pipe is emptied before waitpid(): a child with more output than the pipe holds would
    // block in its write while we waited for its exit.
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(out[0]);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

}  // namespace

PeerResult run_peer(const std::string& shell, const std::filesystem::path& cwd, std::uint16_t cols,
                    std::uint16_t rows, const std::string& command, std::chrono::seconds limit) {
  PeerResult result;
  const auto folder = peer_folder();
  if (!std::filesystem::exists(folder / "node_modules" / "node-pty" / "package.json")) {
    result.error = "node-pty is not installed in " + folder.string() +
                   " (the benchmarks target installs it there with npm ci)";
    return result;
  }
  int status = 0;
  const std::string text = output_of({"node", (folder / "peer.mjs").string(), shell, cwd.string(),
                                      std::to_string(cols), std::to_string(rows), command,
                                      std::to_string(limit.count())},
                                     status, result.error);
  if (!result.error.empty()) return result;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.error = "peer.mjs failed (" +
                   (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status))) +
                   ")";
    return result;
  }
  // With exceptions off, text that is not JSON gives a discarded value, which fails the
  // is_object() test below.
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (!answer.is_object() || !answer.contains("bytes") || !answer.contains("hash") || !answer.contains("seconds")) {
    result.error = "peer.mjs answered no result: " + text.substr(0, 200);
    return result;
  }
  result.stream.bytes = answer["bytes"].get<std::size_t>();
  result.stream.hash = answer["hash"].get<std::uint32_t>();
  result.stream.seconds = answer["seconds"].get<double>();
  result.stream.cpu_seconds = answer.value("cpuSeconds", 0.0);
  result.stream.error = answer.value("error", "");
  result.max_rss_kib = answer.value("maxRssKiB", 0L);
  result.version = answer.value("version", "");
  return result;
}

}  // namespace bench
