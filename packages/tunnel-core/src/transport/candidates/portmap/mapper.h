// The built-in port mapper: asks the IPv4 gateway to forward an external UDP port to the direct
// socket, by PCP, then NAT-PMP, then UPnP IGD (the protocol that worked last goes first), and
// renews the mapping when half its lifetime has passed and the collector asks again. The cached
// mapping is what `mapping()` returns while a new one is made or renewed in the background; each
// mapping obtained is announced as a mapping-changed event. Its network monitor turns a new
// gateway or a wall-clock jump into a forgotten mapping and a network-changed event, as it does
// changed addresses and default interfaces. `close()` deletes the mapping on the gateway.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "sidecar/components.h"
#include "transport/candidates/portmap/network_state.h"

namespace quenda::tunnel::portmap {

struct MapperOptions {
  boost::asio::any_io_executor executor;  // the network's
  std::uint16_t port = 0;                 // the direct socket's; start() may set it again
  LogFunction log;                        // "portmap: ..." lines; unset: none
  // The gateway and our address towards it; unset: the route table's (default_gateway).
  std::function<std::optional<Gateway>()> gateway;
  // The monitor's wall clock and the pace of its clock checks; unset: the system's, every 10 s.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  std::chrono::milliseconds clock_check{};
  std::chrono::seconds lifetime{};         // asked of the gateway; zero or less: 2 hours
  std::chrono::milliseconds patience{};    // one protocol's wait for answers; zero or less: 1.5 s
};

// Throws std::runtime_error "start network monitor: ..." when the monitor cannot open its
// rtnetlink socket. Nothing is sent to the gateway before the first mapping() after start().
std::unique_ptr<PortMapper> new_port_mapper(MapperOptions options);

}  // namespace quenda::tunnel::portmap
