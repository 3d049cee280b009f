// Starting a development browser's Chromium, learning its DevTools endpoint, and following the
// process until it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/app.h"
#include "lib/child.h"
#include "lib/process.h"
#include "workspace/browser/endpoint.h"

namespace quenda::browser {

// A started Chromium, shared by the start, the session map and the exit watcher. Thread-safe: it is
// alive exactly while its pidfd says so, and no signal goes to its group once it has been reaped,
// so a process id the kernel handed on is never signalled. Dropping the last reference to an
// unreaped browser kills its group and reaps it.
class BrowserProcess {
 public:
  // Starts `program` with `args` in a group of its own, HOME set to `home`, standard input and
  // output on the null device and standard error piped. The catalogue's chromiumStart message when
  // it cannot start.
  static std::variant<std::shared_ptr<BrowserProcess>, std::string> spawn(const std::filesystem::path& program,
                                                                          std::vector<std::string> args,
                                                                          const std::filesystem::path& home);

  explicit BrowserProcess(Process process) : process_(std::move(process)) {}

  int pid() const noexcept { return pid_; }
  // Our end of its standard-error pipe, once.
  Fd take_errors();
  // Not ended yet.
  bool alive() const;
  // Waits until it has ended or `deadline` has passed; true when it has ended.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // `signal` to the whole group, unless the browser has been reaped.
  void signal_group(int signal);
  // Waits for the end and reaps, once; later calls give the same answer. Nothing when waiting
  // failed.
  std::optional<ChildExit> reap();

 private:
  mutable std::mutex mutex_;
  Process process_;
  const int pid_ = process_.pid();
  const int exit_fd_ = process_.exit_fd();
  bool reaped_ = false;
  std::optional<ChildExit> exit_;
};

// Waits for the endpoint: from the channel the moment it comes, or from the profile's
// DevToolsActivePort every 200 ms step, giving up when the browser ends, when its standard error
// closes without the file, or after `limit`. On failure the group is killed, the browser reaped,
// and the answer is the catalogue's chromiumTimeout with the trimmed tail.
std::variant<DevToolsEndpoint, std::string> wait_for_devtools_endpoint(BrowserProcess& process,
                                                                       EndpointChannel& channel,
                                                                       const std::filesystem::path& profile,
                                                                       const StderrTail& tail,
                                                                       std::chrono::milliseconds limit);

// What the exit watcher of one browser needs.
struct ExitWatch {
  std::string session_id;
  std::shared_ptr<BrowserProcess> process;
  std::filesystem::path profile;       // its owner.json goes
  std::filesystem::path project_panel;  // the project's .dev-browser-panel
  std::filesystem::path home_panel;     // the home folder's .dev-browser-panel
  std::shared_ptr<StderrTail> tail;
  std::weak_ptr<host::AppHandle> app;
};

// Waits for the browser to end and reaps it, removes its owner files and emits "browser://exit"
// {sessionId, pid, code, signal, stderrTail}.
void watch_browser_exit(const ExitWatch& watch);

// The payload of "browser://exit".
host::Json browser_exit_event(const std::string& session_id, int pid, const std::optional<ChildExit>& exit,
                              const std::string& stderr_tail);

}  // namespace quenda::browser
