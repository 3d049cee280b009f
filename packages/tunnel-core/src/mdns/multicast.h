// The mDNS sockets: UDP port 5353 shared with any other responder on the host (address and port
// reuse), the group joined on each chosen interface, datagrams sent out of a chosen interface
// and received with the interface they arrived on.
#pragma once

#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "logx/fd.h"

namespace quenda::tunnel::mdns {

inline constexpr std::uint16_t mdns_port = 5353;

// "224.0.0.251" or "ff02::fb".
std::string group_text(int family);

// A non-blocking UDP socket of `family` bound to the wildcard address on port 5353, sending with
// hop limit 255 and receiving only the groups it joined itself. Throws std::system_error.
UniqueFd open_multicast(int family);

// Joins the family's group on the interface. Throws std::system_error.
void join_group(int fd, int family, unsigned interface);

// Sends to the group (or to `to`, when given) out of `interface`. Returns the failure, if any.
std::error_code send_on(int fd, int family, unsigned interface, std::span<const std::uint8_t> bytes,
                        const sockaddr_storage* to = nullptr);

struct Received {
  std::size_t size = 0;    // bytes of the datagram in the buffer
  bool truncated = false;  // longer than the buffer
  unsigned interface = 0;  // where it arrived; 0 when the kernel did not tell
  boost::asio::ip::address source;
  std::uint16_t source_port = 0;
  sockaddr_storage from{};  // the source in socket form, to answer it
};

// One waiting datagram, or nullopt when none waits. Throws std::system_error on a failure of the
// socket other than an empty queue.
std::optional<Received> receive_from(int fd, std::span<std::uint8_t> buffer);

}  // namespace quenda::tunnel::mdns
