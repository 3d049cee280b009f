// What the processes under the terminals are and do, read from the kernel's process folder:
// their tree, CPU time and memory, executable, command line, agent variables, folders, open files
// and the foreground group of their terminal.
//
// Files that cannot be read (the process ended, or belongs to someone else) never fail a
// question: the answer is absent, empty, or falls back to the snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenda::terminal {

using Pid = std::uint32_t;

enum class ProcessState { Running, Sleeping, Stopped, Zombie, Other };

struct ProcessInfo {
  std::string name;          // the kernel's short name
  std::string display_name;  // the executable's file name when known, else name
  std::uint64_t start_time = 0;  // seconds since the Unix epoch
  Pid pid = 0;
  Pid parent = 0;
  Pid group = 0;
  ProcessState state = ProcessState::Other;
};

// A process's place in the tree as the last refresh saw it.
struct ProcessLink {
  Pid parent = 0;
  std::uint64_t start_time = 0;  // seconds since the Unix epoch
};

struct ProcessUsage {
  std::uint64_t cpu_ns = 0;        // user plus system time
  std::uint64_t memory_bytes = 0;  // proportional set size, else resident memory
};

struct ProcessDetails {
  std::string exe;                // empty when unknown
  std::vector<std::string> args;  // argument 0 first
  std::map<std::string, std::string> env;  // only the agent configuration variables

  bool operator==(const ProcessDetails&) const = default;
};

inline constexpr std::size_t kMaxDescendants = 512;
inline constexpr std::size_t kMaxDescendantDepth = 16;

// One process folder (normally /proc) and a snapshot of the processes in it. The snapshot only
// changes in a refresh; callers refresh before a series of questions. Any thread may ask anything.
class ProcessInspector {
 public:
  explicit ProcessInspector(std::filesystem::path root = "/proc");
  ProcessInspector(const ProcessInspector&) = delete;
  ProcessInspector& operator=(const ProcessInspector&) = delete;

  // Reads every process.
  void refresh_process_table();
  // Reads only `roots` and what runs under them, as far as process_descendants goes, through the
  // kernel's lists of children: a pass over the terminals costs what their processes cost, not
  // what every process of the machine does. Questions about other processes find nothing.
  void refresh_process_trees(const std::vector<Pid>& roots);

  // Direct children, ascending.
  std::vector<Pid> process_children(Pid pid) const;
  // Absent when the snapshot does not hold the process.
  std::optional<ProcessUsage> process_usage(Pid pid) const;
  std::optional<ProcessInfo> process_info(Pid pid) const;
  // The snapshot's parent and start time alone, with no file read: for walks over many processes.
  std::optional<ProcessLink> process_link(Pid pid) const;
  // The same, read now from the process's own stat file: for a few processes asked about without
  // a refresh.
  std::optional<ProcessLink> read_process_link(Pid pid) const;
  // The executable's file name, else the short name; absent when the stat file cannot be read.
  std::optional<std::string> process_name(Pid pid) const;
  // The executable's path without a " (deleted)" suffix.
  std::optional<std::string> process_exe(Pid pid) const;
  std::optional<std::string> process_cwd(Pid pid) const;
  // Absolute paths held open, ascending, once each.
  std::vector<std::string> process_open_files(Pid pid) const;
  // Absent when neither the executable nor a command line can be read.
  std::optional<ProcessDetails> process_details(Pid pid) const;
  // The foreground process group of the process's controlling terminal.
  std::optional<Pid> process_foreground_group(Pid pid) const;
  // Children, grandchildren and so on in depth-first discovery order, at most 512, down to
  // depth 16.
  std::vector<Pid> process_descendants(Pid pid) const;

 private:
  struct Entry {
    Pid parent = 0;
    std::uint64_t start_time = 0;
    std::uint64_t resident_bytes = 0;
    std::uint64_t cpu_ms = 0;
    std::string name;
    char state = '?';
  };

  std::optional<Entry> read_entry(Pid pid) const;
  // Absent when no thread's list of children could be read.
  std::optional<std::set<Pid>> read_children(Pid pid) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<Pid, Entry> snapshot_;
  std::uint64_t boot_time_ = 0;
  long ticks_per_second_ = 100;
  long page_size_ = 4096;
};

// The one inspector of /proc shared by agent detection, the state thread and the overlays;
// created on first use.
ProcessInspector& shared_process_inspector();

// Details of processes by pid, valid for as long as the pid keeps its start time. The owner
// guards it with `mutex` and removes the entries of processes it no longer sees.
struct ProcessDetailsCache {
  struct Entry {
    std::uint64_t start_time = 0;
    std::optional<ProcessDetails> details;
  };
  std::mutex mutex;
  std::map<Pid, Entry> entries;
};

// The cached details of `pid` when it still has `start_time`, else freshly read and cached. The
// caller holds the cache's mutex.
std::optional<ProcessDetails> process_details_cached(ProcessDetailsCache& cache,
                                                     const ProcessInspector& inspector, Pid pid,
                                                     std::uint64_t start_time);

}  // namespace quenda::terminal
