// The loopback bridge through which the tunnel program's edge hands over each paired phone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace quenda::bridge {

// The desktop's copy of the paired phones, shared by the bridge and the tunnel supervisor's hooks.
// Its records come with the paired-device registry.
struct PairedDevices {};

// The open bridge sessions, shared the same way. Its records come with the bridge sessions.
struct BridgeSessions {};

struct BridgeConfig {
  std::string proxy_secret;     // the tunnel program sends it back on every proxied connection
  std::uint16_t requested_port = 0;
  bool open_bridge = false;     // --dev-open-bridge: admit connections without credentials
  bool default_port = true;     // the requested port is the built-in one
  std::shared_ptr<PairedDevices> paired;
  std::shared_ptr<BridgeSessions> sessions;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;  // bound, listening, non-blocking
  std::uint16_t bound_port = 0;
};

// Starts the bridge server on the listener's I/O context and returns at once; nothing waits for it
// and it runs until the process ends. Writes "Ponte Quenda em ws://127.0.0.1:<port>" first. Until
// the bridge protocol is built, each accepted connection is closed unanswered, so a phone's edge
// sees the bridge as present but refusing.
void serve_bridge(BridgeConfig config);

}  // namespace quenda::bridge
