// What the port mapper needs to know of the host's network: the IPv4 gateway of the default
// route with our own address towards it, which interfaces hold the default routes, and every
// address of the interfaces that are up. Read from the kernel's route table over rtnetlink and
// from the interface list; nothing is sent on the network.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quenda::tunnel::portmap {

struct Gateway {
  boost::asio::ip::address_v4 address;  // the default route's next hop
  boost::asio::ip::address_v4 self;     // the address we send from towards it
  bool operator==(const Gateway&) const = default;
};

struct NetworkState {
  std::optional<Gateway> gateway;
  unsigned v4_interface = 0;  // the interface of the default IPv4 route; 0 without one
  unsigned v6_interface = 0;  // the same for IPv6
  std::set<std::pair<unsigned, std::string>> addresses;  // interface index and address text
  bool operator==(const NetworkState&) const = default;
};

// The main table's default IPv4 route with the lowest metric and a next hop, and our address
// towards that next hop. nullopt without one. Throws std::system_error when the route table
// cannot be read.
std::optional<Gateway> default_gateway();

// The whole state. Throws std::system_error when the route table or the interfaces cannot be
// read.
NetworkState read_network_state();

}  // namespace quenda::tunnel::portmap
