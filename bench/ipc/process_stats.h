// What /proc tells about the processes WebKit started for this program: resident memory and
// CPU time, read from outside, so the web process is measured without touching it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct ProcessSample {
  pid_t pid = 0;
  long rss_kib = 0;       // VmRSS
  double cpu_seconds = 0;  // user + system
};

// Descendants of this process whose command name starts with `name_prefix` (the kernel keeps
// 15 characters of it: "WebKitWebProces").
std::vector<pid_t> descendants_named(const std::string& name_prefix);

// The sample of `pid`, or nothing once the process is gone.
std::optional<ProcessSample> sample(pid_t pid);

struct ThreadTime {
  pid_t tid = 0;
  std::string name;
  double cpu_seconds = 0;     // user + system
  double system_seconds = 0;  // in the kernel on the thread's behalf
};

// CPU time of every thread of `pid` (its main thread has the process's id).
std::vector<ThreadTime> thread_times(pid_t pid);

// The threads that spent most between two readings of the same process, most first.
std::vector<ThreadTime> busiest_between(const std::vector<ThreadTime>& before, const std::vector<ThreadTime>& after,
                                        std::size_t count);

// The largest resident size of `pid` while the object lives, looked at every 10 ms.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid);
  ~PeakRss();
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;
  // Stops looking; the peak in KiB.
  long finish();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace bench
