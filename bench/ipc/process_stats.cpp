/*
 * Reads process and thread figures from Linux's /proc as text. CPU times come from the stat files
 * through stat_fields, for whole processes and single threads alike, and resident size comes from
 * status. CPU times count from the start of a process or thread, so callers take two snapshots and
 * subtract; busiest_between does that for threads. Processes may end between listing and reading,
 * so an unreadable file yields empty text and not an error.
 */
#include "process_stats.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and brackets.
std::vector<std::string> stat_fields(const std::string& stat_path) {
  const std::string stat = read_file(stat_path);
  // The last bracket ends the name even if the name holds one: "42 (a) b) S 1" leaves S and 1.
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::vector<std::string> stat_fields(pid_t pid) { return stat_fields("/proc/" + std::to_string(pid) + "/stat"); }

// utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
double ticks_seconds(const std::string& ticks) {
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
  return std::stod(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
double cpu_seconds(const std::vector<std::string>& fields) {
  // Counted from zero, the two times sit at 11 and 12, so at least 13 fields are needed.
  return fields.size() < 13 ? 0 : ticks_seconds(fields[11]) + ticks_seconds(fields[12]);
}
double system_seconds(const std::vector<std::string>& fields) {
  return fields.size() < 13 ? 0 : ticks_seconds(fields[12]);
}

}  // namespace

// Records the parent of each process first, then climbs from every one towards this program, so
// grandchildren are found too. This program itself is not in the result.
std::vector<pid_t> descendants_named(const std::string& name_prefix) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    // Skips entries of /proc that are not processes.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const auto fields = stat_fields(pid);
    // fields[0] is the state, fields[1] the parent.
    if (fields.size() > 1) parent[pid] = static_cast<pid_t>(std::stol(fields[1]));
  }
  const pid_t self = getpid();
  std::vector<pid_t> found;
  for (const auto& [pid, ppid] : parent) {
    bool mine = false;
    // Stops at this program, at process 1 or where a parent is not in the map. If 30 has parent 20
    // and 20 has parent 10, this program, then 30 is found in two steps.
    for (pid_t up = ppid; up > 1 && !mine; up = parent.contains(up) ? parent[up] : 0) mine = up == self;
    if (!mine) continue;
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (comm.starts_with(name_prefix)) found.push_back(pid);
  }
  return found;
}

std::optional<ProcessSample> sample(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (fields.size() < 13) return std::nullopt;
  ProcessSample s;
  s.pid = pid;
  s.cpu_seconds = cpu_seconds(fields);
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks after the label and stops before the unit.
    if (line.starts_with("VmRSS:")) s.rss_kib = std::stol(line.substr(6));
  }
  return s;
}

std::vector<ThreadTime> thread_times(pid_t pid) {
  std::vector<ThreadTime> threads;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string name = entry.path().filename().string();
    pid_t tid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc()) continue;
    std::string comm = read_file(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const auto fields = stat_fields((entry.path() / "stat").string());
    // A thread that ended after it was listed has no fields left and gets zero times.
    threads.push_back({tid, comm, cpu_seconds(fields), system_seconds(fields)});
  }
  return threads;
}

std::vector<ThreadTime> busiest_between(const std::vector<ThreadTime>& before, const std::vector<ThreadTime>& after,
                                        std::size_t count) {
  std::map<pid_t, ThreadTime> start;
  for (const auto& t : before) start[t.tid] = t;
  std::vector<ThreadTime> spent;
  for (const auto& t : after) {
    // A thread that started in between is not in the map, so indexing adds an empty entry and its
    // whole time counts. One that ended in between is left out.
    const ThreadTime& then = start[t.tid];
    spent.push_back({t.tid, t.name, t.cpu_seconds - then.cpu_seconds, t.system_seconds - then.system_seconds});
  }
  std::sort(spent.begin(), spent.end(), [](const auto& a, const auto& b) { return a.cpu_seconds > b.cpu_seconds; });
  if (spent.size() > count) spent.resize(count);
  return spent;
}

PeakRss::PeakRss(pid_t pid)
    : thread_([this, pid] {
        while (!stop_) {
          if (auto s = sample(pid)) peak_ = std::max(peak_.load(), s->rss_kib);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }) {}

PeakRss::~PeakRss() { finish(); }

// A second call finds nothing to join and returns the same peak, so the destructor can follow an
// explicit call.
long PeakRss::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return peak_;
}

}  // namespace bench
