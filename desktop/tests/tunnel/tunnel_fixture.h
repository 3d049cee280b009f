// What the supervisor's tests share: a temporary folder, stand-in tunnel programs made from
// stand_in_tunnel.py, a page that records the events it hears, hooks that record their calls and
// the keep-awake notices sent.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/keep_awake.h"
#include "bridge/paired_devices.h"
#include "support/temp_home.h"
#include "tunnel/supervisor.h"

namespace quenda::tunnel::testing {

using Json = host::Json;
using namespace std::chrono_literals;

// Waits for `condition` with a generous deadline, so load on the machine only makes it slower.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether a process with this id exists and has not ended (a zombie has ended).
inline bool process_running(int pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = quenda::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct PageEvent {
  std::string channel;
  Json payload;
};

class RecordingPage {
 public:
  EventSink sink() {
    return [this](std::string_view channel, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(channel), payload});
    };
  }
  std::vector<PageEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The supervisor's state words, in order.
  std::vector<std::string> states() const {
    std::vector<std::string> words;
    for (const PageEvent& event : events()) {
      if (event.payload.value("event", "") == "tunnel.state") words.push_back(event.payload["data"]["state"]);
    }
    return words;
  }
  std::size_t count_state(std::string_view word) const {
    std::size_t count = 0;
    for (const std::string& each : states()) count += each == word;
    return count;
  }
  bool saw_event(std::string_view name) const {
    for (const PageEvent& event : events()) {
      if (event.payload.value("event", "") == name) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PageEvent> events_;
};

class RecordingHooks : public bridge::TunnelHooks {
 public:
  void set_desktop(const Json& value) override { note("set_desktop " + value.dump()); }
  void upsert_device(const Json& value) override { note("upsert_device " + value.dump()); }
  void replace_devices(const Json& value) override { note("replace_devices " + value.dump()); }
  void rename_device(std::string_view id, std::string_view name) override {
    note("rename_device " + std::string(id) + " " + std::string(name));
  }
  std::uint64_t revoke_device(std::string_view id) override {
    note("revoke_device " + std::string(id));
    return 0;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Collects the keep-awake notices on a thread of its own, as the keep-awake thread would.
class RecordingKeepAwake {
 public:
  RecordingKeepAwake() : ends_(bridge::make_keep_awake_channel()) {
    thread_ = std::thread([this] {
      while (auto notice = ends_.receiver.next()) {
        if (std::holds_alternative<bridge::keep_awake::Stop>(*notice)) return;
        std::lock_guard lock(mutex_);
        notices_.push_back(describe(*notice));
      }
    });
  }
  ~RecordingKeepAwake() {
    ends_.sender.send(bridge::keep_awake::Stop{});
    thread_.join();
  }
  bridge::KeepAwakeSender sender() const { return ends_.sender; }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::size_t count(const std::string& notice) const {
    std::size_t n = 0;
    for (const std::string& each : notices()) n += each == notice;
    return n;
  }

 private:
  static std::string describe(const bridge::KeepAwakeNotice& notice) {
    namespace ka = bridge::keep_awake;
    if (auto* opened = std::get_if<ka::SessionOpened>(&notice)) return "opened " + opened->device_id;
    if (auto* closed = std::get_if<ka::SessionClosed>(&notice)) return "closed " + closed->device_id;
    if (auto* revoked = std::get_if<ka::DeviceRevoked>(&notice)) return "revoked " + revoked->device_id;
    if (std::holds_alternative<ka::ForgetAll>(notice)) return "forget all";
    return "other";
  }
  bridge::KeepAwakeEnds ends_;
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::thread thread_;
};

// A temporary folder with stand-in tunnel programs, the phone page folder and the state folder.
class TunnelFolder {
 public:
  TunnelFolder() {
    char pattern[] = "/tmp/quenda-tunnel-XXXXXX";
    path_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(path_ / "mobile");
  }
  ~TunnelFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path state_dir() const { return path_ / "state"; }

  // An executable that runs the stand-in with `behaviour`, passing on the supervisor's arguments.
  std::filesystem::path stand_in(const std::string& behaviour) const {
    return script("tunnel-" + behaviour, "exec /usr/bin/python3 " + std::string(QUENDA_STAND_IN_TUNNEL) + " " +
                                             behaviour + " \"$@\"\n");
  }
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    const auto file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    ::chmod(file.c_str(), 0755);
    return file;
  }
  // The request lines the stand-in received, in order.
  std::vector<Json> requests() const {
    std::vector<Json> lines;
    std::ifstream in(state_dir() / "requests.log");
    // The last line may be half written still.
    for (std::string line; std::getline(in, line);) {
      Json request = Json::parse(line, nullptr, false);
      if (!request.is_discarded()) lines.push_back(std::move(request));
    }
    return lines;
  }

 private:
  std::filesystem::path path_;
};

struct Harness {
  TunnelFolder folder;
  RecordingPage page;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  RecordingKeepAwake keep_awake;
  std::shared_ptr<TunnelSupervisor> supervisor;

  // A supervisor over `program`; `adjust` may change the setup first. Restarts wait an hour
  // unless a test says otherwise, so only the reader's own restarts are seen.
  std::shared_ptr<TunnelSupervisor> make(const std::filesystem::path& program,
                                         const std::function<void(SupervisorSetup&)>& adjust = {}) {
    SupervisorSetup setup;
    setup.tunnel_bin = program;
    setup.state_dir = folder.state_dir();
    setup.legacy_key = folder.state_dir() / "headscale-api-key";
    setup.mobile_dir = folder.path() / "mobile";
    setup.proxy_secret = "s3cr3t-proxy-secret-for-the-edge-only-on-pipe";
    setup.bridge_port = 3720;
    setup.desktop_pid = ::getpid();
    setup.keep_awake = keep_awake.sender();
    setup.hooks = hooks;
    setup.emit = page.sink();
    setup.restart_delay = [](int) { return std::chrono::milliseconds(3'600'000); };
    if (adjust) adjust(setup);
    supervisor = std::make_shared<TunnelSupervisor>(std::move(setup));
    return supervisor;
  }
  ~Harness() {
    // Wakes a sleeping restart thread, which holds the supervisor, and ends the child.
    if (supervisor) supervisor->stop();
  }
};

inline const RpcProblem& problem_of(const Outcome& outcome) { return std::get<RpcProblem>(outcome); }
inline const Json& result_of(const Outcome& outcome) { return std::get<Json>(outcome); }

}  // namespace quenda::tunnel::testing
