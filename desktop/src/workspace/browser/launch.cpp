/*
 * Runs one Chromium as a child process and follows it from start to exit. The start spawns it with
 * standard error piped, hands that pipe to a reader, and then waits for the endpoint from the
 * reader's channel or the profile's file. A separate thread sits in watch_browser_exit, reaps the
 * process and clears its records. The mutex guards the process object and the reaped flag, so
 * signalling and reaping cannot overlap.
 */
#include "workspace/browser/launch.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "i18n/catalog.h"
#include "lib/child_env.h"
#include "lib/white_space.h"
#include "workspace/browser/owner.h"

namespace quenda::browser {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kEndpointStep{200};

}  // namespace

std::variant<std::shared_ptr<BrowserProcess>, std::string> BrowserProcess::spawn(
    const std::filesystem::path& program, std::vector<std::string> args, const std::filesystem::path& home) {
  ProcessSpec spec;
  spec.command.program = program.string();
  spec.command.args = std::move(args);
  spec.command.set_env("HOME", home.string());
  spec.input = ChildStream::Null;
  spec.output = ChildStream::Null;
  // The DevTools line and the text shown when the start fails both come from this pipe.
  spec.errors = ChildStream::Pipe;
  auto started = Process::start(std::move(spec));
  if (auto* failure = std::get_if<std::string>(&started)) {
    return i18n::tr("native.error.chromiumStart", {{"error", *failure}});
  }
  return std::make_shared<BrowserProcess>(std::move(std::get<Process>(started)));
}

Fd BrowserProcess::take_errors() {
  std::lock_guard lock(mutex_);
  return std::move(process_.errors());
}

// A pidfd turns readable when its process ends, so a zero-timeout poll that finds nothing means
// still running. A poll error counts as not alive.
bool BrowserProcess::alive() const {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
  }
  pollfd ended{exit_fd_, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

bool BrowserProcess::wait_until(SteadyClock::time_point deadline) const {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) return true;
    }
    // Rounding up makes 0.4 ms left a 1 ms poll instead of a busy loop of zero waits. The clamp
    // fits poll's int: reap's endless deadline becomes slices of 60 s, and a deadline already past
    // still gets one look at the pidfd.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd ended{exit_fd_, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    // A timeout with time left is only the end of a slice, so the loop goes round again.
    if (ready == 0 && left.count() <= 0) return false;
  }
}

void BrowserProcess::signal_group(int signal) {
  std::lock_guard lock(mutex_);
  // Unreaped, the browser keeps its process id, which is also its group's id, from being reused.
  if (!reaped_) ::kill(-pid_, signal);
}

std::optional<ChildExit> BrowserProcess::reap() {
  // The wait happens outside the lock, so signals and questions go on meanwhile; the reaping itself
  // is under it, so no signal can follow it.
  wait_until(SteadyClock::time_point::max());
  std::lock_guard lock(mutex_);
  if (!reaped_) {
    exit_ = process_.reap();
    reaped_ = true;
  }
  return exit_;
}

std::variant<DevToolsEndpoint, std::string> wait_for_devtools_endpoint(BrowserProcess& process,
                                                                       EndpointChannel& channel,
                                                                       const std::filesystem::path& profile,
                                                                       const StderrTail& tail,
                                                                       std::chrono::milliseconds limit) {
  const auto started = SteadyClock::now();
  while (true) {
    const EndpointChannel::News news = channel.wait_for(kEndpointStep);
    if (const auto* endpoint = std::get_if<DevToolsEndpoint>(&news)) return *endpoint;
    if (std::holds_alternative<EndpointChannel::Closed>(news)) {
      if (auto endpoint = read_devtools_active_port(profile)) return *endpoint;
      break;
    }
    // This comes before the file, so a port left by a browser that has just ended is not taken
    // here.
    if (!process.alive()) break;
    if (auto endpoint = read_devtools_active_port(profile)) return *endpoint;
    // Checked after a full step, so the wait can overrun `limit` by about 200 ms.
    if (SteadyClock::now() - started > limit) break;
  }
  // The kill must come first, because reap waits without a deadline.
  process.signal_group(SIGKILL);
  process.reap();
  return i18n::tr("native.error.chromiumTimeout", {{"detail", std::string(trim_white_space(tail.text()))}});
}

host::Json browser_exit_event(const std::string& session_id, int pid, const std::optional<ChildExit>& exit,
                              const std::string& stderr_tail) {
  host::Json code = nullptr;
  host::Json signal = nullptr;
  if (exit && exit->signal) {
    // A death by signal arrives as 128 plus the signal number: 137 gives signal 9 and a null code.
    // With no exit known, both stay null.
    signal = static_cast<int>(exit->code) - 128;
  } else if (exit) {
    code = exit->code;
  }
  return host::Json{{"sessionId", session_id},
                    {"pid", static_cast<std::uint32_t>(pid)},
                    {"code", code},
                    {"signal", signal},
                    {"stderrTail", stderr_tail}};
}

void watch_browser_exit(const ExitWatch& watch) {
  const std::optional<ChildExit> exit = watch.process->reap();
  const std::string tail = watch.tail->text();
  std::error_code ignored;
  std::filesystem::remove(watch.profile / "owner.json", ignored);
  const auto self = static_cast<std::uint32_t>(::getpid());
  release_panel_port(watch.project_panel, watch.session_id, self);
  release_panel_port(watch.home_panel, watch.session_id, self);
  // The weak reference keeps this thread from prolonging the app's life; once the app is gone, no
  // event is sent.
  if (auto app = watch.app.lock()) {
    app->emit("browser://exit", browser_exit_event(watch.session_id, watch.process->pid(), exit, tail));
  }
}

}  // namespace quenda::browser
