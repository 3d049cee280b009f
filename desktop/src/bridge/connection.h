// One connection of the bridge, from its upgrade request to its last close frame: admission, the
// hello and welcome, then the session loop that reads the phone's calls and writes everything the
// session queues, with pings and lag notices between.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "bridge/admission.h"
#include "bridge/limiter.h"
#include "bridge/paired_devices.h"
#include "bridge/session.h"

namespace host {
class BlockingPool;
}

namespace quenda::bridge {

// The bridge's deadlines and periods; tests shorten them.
struct BridgeTimings {
  std::chrono::milliseconds upgrade{5000};        // the upgrade with its admission, from the accept
  std::chrono::milliseconds hello{5000};          // the hello, from the end of the upgrade
  std::chrono::milliseconds send{20000};          // each frame, ping, lag notice and close frame
  std::chrono::milliseconds ping_period{20000};   // the first ping after set-up, then each period
  std::chrono::milliseconds silence{40000};       // since the last pong, or set-up, at a ping tick
  std::chrono::milliseconds accept_pause{200};    // after an accept failed for want of resources
};

// What every connection of one server shares.
struct SessionContext {
  BridgeConfig config;
  BridgeTimings timings;
  std::shared_ptr<terminal::TerminalManager> terminals;  // whose views a connection gives back
  std::shared_ptr<BridgeSessions> sessions;
  std::shared_ptr<PairedDevices> paired;
  std::shared_ptr<const RemoteCallDispatcher> dispatcher;
  Limiter shared_calls{kSharedCalls};
  host::BlockingPool* blocking = nullptr;  // runs the calls that are not ordered
};

// Runs the connection on `socket`'s executor, which must be a strand of its own, and returns at
// once. `permit` is held until the connection has ended.
void run_bridge_session(boost::asio::ip::tcp::socket socket, std::uint64_t connection_id, Permit permit,
                        std::shared_ptr<const SessionContext> context);

}  // namespace quenda::bridge
