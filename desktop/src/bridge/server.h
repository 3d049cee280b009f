// The loopback bridge through which the tunnel program's edge hands over each paired phone: the
// server that accepts its connections and forwards the application events phones follow.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "bridge/admission.h"
#include "bridge/connection.h"
#include "bridge/paired_devices.h"
#include "bridge/session.h"
#include "host/app.h"

namespace quenda::bridge {

// At most this many connections are open at once; one more is closed unanswered.
inline constexpr std::size_t kOpenConnections = 8;

struct BridgeServerSetup {
  std::weak_ptr<host::AppHandle> app;  // its events, its terminals and its blocking pool
  BridgeConfig config;
  std::shared_ptr<BridgeSessions> sessions;
  std::shared_ptr<PairedDevices> paired;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;  // bound on 127.0.0.1, listening, non-blocking
  std::uint16_t bound_port = 0;
  RemoteCallDispatcher dispatcher;  // runs the phones' calls
  BridgeTimings timings;
};

// Starts the bridge server on the listener's I/O context and returns at once. It writes "Ponte
// Quenda em ws://127.0.0.1:<port>" first, forwards "pty://exit", "pty://view" and
// "browser://exit" to every open session, and gives each connection (ids from 1) a session of its
// own. It runs until its listener is closed or broken; a failed accept otherwise only delays the
// next one.
void serve_bridge(BridgeServerSetup setup);

}  // namespace quenda::bridge
