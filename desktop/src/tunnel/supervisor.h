// The tunnel supervisor: the managed state behind the page's tunnel commands. It is built from what
// the remote-access preparation found, without touching the tunnel program; the program is started
// on the first tunnel command that needs it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/keep_awake.h"
#include "bridge/server.h"
#include "host/ipc.h"

namespace quenda::tunnel {

// What the supervisor tells the bridge's registries about the tunnel program's replies and events.
struct TunnelHooks {
  std::shared_ptr<bridge::PairedDevices> paired;
  std::shared_ptr<bridge::BridgeSessions> sessions;
  std::uint16_t bridge_port = 0;
};

// Sends one event to every page of the application; a failure to emit is ignored.
using EventSink = std::function<void(std::string_view event, const host::Json& payload)>;

struct SupervisorSetup {
  std::filesystem::path tunnel_bin;  // quenda-tunnel
  std::filesystem::path tor_bin;     // the Tor program handed to it
  std::filesystem::path state_dir;   // its state folder; created by the tunnel program itself
  std::filesystem::path legacy_key;  // "headscale-api-key" in the state folder
  std::filesystem::path mobile_dir;  // the phone page folder, sent as staticDir with net.start
  std::string proxy_secret;          // sent as proxySecret with net.start; never logged
  std::uint16_t bridge_port = 0;     // sent as bridgeUrl with net.start
  pid_t desktop_pid = 0;             // the tunnel program's --parent-pid
  std::optional<bridge::KeepAwakeSender> keep_awake;  // for the phone session notices
  TunnelHooks hooks;
  EventSink emit;
};

class TunnelSupervisor {
 public:
  // The connection to the tunnel program, its waiting requests and its restart state start empty.
  explicit TunnelSupervisor(SupervisorSetup setup = {}) : setup_(std::move(setup)) {}

  const SupervisorSetup& setup() const { return setup_; }
  bool stopping() const { return stopping_.load(); }

  // The exit's part: from now on the tunnel program is never started again. The keep-awake thread
  // forgets every phone session and the page hears that the tunnel stopped. A second call does
  // nothing.
  void stop();

 private:
  SupervisorSetup setup_;
  std::atomic<bool> stopping_{false};
  // Taken before anything else by every command that may start the tunnel program, and by stop.
  std::mutex command_mutex_;
};

}  // namespace quenda::tunnel
