// bench/notch: one cycle of the usage bar's session feed with 5 accounts, 50 live Claude Code
// sessions whose transcripts are 20 MiB each and about 500 processes on the machine, against
// `ps -e -o pid,ppid,lstart,comm` in the same run. Also checks that a cycle in which nothing
// changed reads no transcript byte. Prints figures next to their goals; fails only when the feed
// does not list the sessions it was given.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notch/feed/feed.h"
#include "workspace/terminal/inspector.h"

namespace {

namespace fs = std::filesystem;
namespace notch = quenda::notch;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 50;
constexpr std::size_t kProcesses = 500;
constexpr off_t kTranscriptBytes = 20 * 1024 * 1024;
constexpr int kRounds = 20;
constexpr double kGoalRatio = 2.0;

pid_t start_sleep() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::size_t process_count() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) ++count;
  }
  return count;
}

// A transcript of `bytes` whose last line asks for a tool; the rest is a hole, so 50 of them
// take no disk.
void write_transcript(const fs::path& file) {
  fs::create_directories(file.parent_path());
  const std::string tail = "\n{\"type\":\"assistant\",\"message\":{\"stop_reason\":\"tool_use\"}}\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, kTranscriptBytes - static_cast<off_t>(tail.size())) != 0 ||
      ::pwrite(fd, tail.data(), tail.size(), kTranscriptBytes - static_cast<off_t>(tail.size())) < 0) {
    std::perror("transcript");
  }
  if (fd >= 0) ::close(fd);
}

// Milliseconds of one run of ps, its output read to the end.
double ps_ms() {
  const auto start = Clock::now();
  FILE* ps = ::popen("ps -e -o pid,ppid,lstart,comm", "r");
  char buffer[65536];
  while (ps != nullptr && std::fread(buffer, 1, sizeof buffer, ps) > 0) {
  }
  if (ps != nullptr) ::pclose(ps);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::uint64_t transcript_bytes(const notch::NotchState& state) {
  std::uint64_t total = 0;
  std::lock_guard lock(state.feed->mutex);
  for (const auto& [id, cache] : state.feed->value.transcripts) {
    std::lock_guard turns(cache->turns_mutex);
    total += cache->bytes_read;
  }
  return total;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quenda-bench-notch-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path home = pattern;
  const std::vector<std::string> folders{".claude", ".claude-a", ".claude-b", ".claude-c", ".codex"};
  for (const std::string& folder : folders) {
    fs::create_directories(home / folder / "sessions");
    std::ofstream(home / folder / ".credentials.json") << "{}";
  }

  std::vector<pid_t> sleeps;
  for (int i = 0; i < kSessions; ++i) sleeps.push_back(start_sleep());
  while (process_count() < kProcesses) sleeps.push_back(start_sleep());
  for (int i = 0; i < kSessions; ++i) {
    const fs::path config = home / folders[i % 4];
    const std::string id = "session-" + std::to_string(i);
    const std::string cwd = "/work/project-" + std::to_string(i);
    std::ofstream(config / "sessions" / (id + ".json"))
        << nlohmann::json{{"pid", sleeps[i]}, {"cwd", cwd}, {"sessionId", id}}.dump();
    write_transcript(config / "projects" / notch::transcript_folder_name(cwd) / (id + ".jsonl"));
  }

  notch::NotchState state = notch::make_notch_state({}, home, home / "data", {});
  notch::run_feed_cycle(state);  // the first cycle reads every tail once
  const std::uint64_t first_bytes = transcript_bytes(state);
  std::size_t listed = 0;
  {
    std::lock_guard lock(state.feed->mutex);
    for (const auto& [id, sessions] : state.feed->value.stored_feed.value_or(notch::SessionMap{})) listed += sessions.size();
  }

  std::vector<double> feed, ps;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    notch::run_feed_cycle(state);
    feed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ps.push_back(ps_ms());
  }
  const std::uint64_t steady_bytes = transcript_bytes(state) - first_bytes;
  const std::size_t processes = process_count();

  for (pid_t pid : sleeps) ::kill(pid, SIGKILL);
  for (pid_t pid : sleeps) ::waitpid(pid, nullptr, 0);
  fs::remove_all(home);

  const double feed_ms = median(feed), ps_median = median(ps);
  const double ratio = ps_median > 0 ? feed_ms / ps_median : 0;
  std::printf("\n== bench/notch: a session feed cycle, %d sessions with %lld MiB transcripts, %zu processes ==\n",
              kSessions, static_cast<long long>(kTranscriptBytes >> 20), processes);
  std::printf("%-46s%-20s%-14s%s\n", "figure", "measured", "goal", "");
  std::printf("%-46s%-20.2f\n", "feed cycle, ms (median of 20)", feed_ms);
  std::printf("%-46s%-20.2f\n", "ps -e -o pid,ppid,lstart,comm, ms", ps_median);
  std::printf("%-46s%-20.2f%-14s%s\n", "feed / ps", ratio, "<= 2.00", ratio <= kGoalRatio ? "met" : "MISSED");
  std::printf("%-46s%-20llu%-14s%s\n", "transcript bytes read by unchanged cycles",
              static_cast<unsigned long long>(steady_bytes), "0", steady_bytes == 0 ? "met" : "MISSED");
  std::printf("%-46s%-20llu\n", "transcript bytes read by the first cycle", static_cast<unsigned long long>(first_bytes));
  if (listed != static_cast<std::size_t>(kSessions)) {
    std::fprintf(stderr, "bench/notch: the feed listed %zu sessions of %d\n", listed, kSessions);
    return 1;
  }
  return 0;
}
