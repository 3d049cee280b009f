// The interfaces the desktop is announced on: up, multicast-capable, not point-to-point, and
// holding at least one address phones on the local network can use (private IPv4, shared
// address space 100.64/10, IPv6 unique local). Public and link-local addresses are never
// announced.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <vector>

namespace quenda::tunnel::mdns {

// One prefix configured on an interface, kept to tell whether a querier is on its link.
struct Prefix {
  boost::asio::ip::address address;
  unsigned length = 0;
  bool contains(const boost::asio::ip::address& ip) const;
};

struct SystemInterface {
  unsigned index = 0;
  std::string name;
  int mtu = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  bool point_to_point = false;
  std::vector<Prefix> prefixes;  // every address of the interface, in the system's order
};

struct LanInterface {
  SystemInterface system;
  std::vector<boost::asio::ip::address> addresses;  // the usable ones, in the system's order
  bool has_v4() const;
  bool has_v6() const;
  // Whether a datagram from `source` can have come from this interface's own link: an IPv6
  // link-local source, or one inside a prefix of the interface (RFC 6762 section 11).
  bool on_link(const boost::asio::ip::address& source) const;
};

using InterfaceLister = std::function<std::vector<SystemInterface>()>;

// The system's interfaces without loopback ones. Throws std::system_error when they cannot be
// listed.
std::vector<SystemInterface> non_loopback_interfaces();

// Whether `ip` may be announced on an interface (`loopback`: the interface is a loopback one).
bool lan_address(const boost::asio::ip::address& ip, bool loopback);

std::vector<LanInterface> usable_interfaces(const std::vector<SystemInterface>& interfaces);

// Equal for two lists that give the same announcement on `port`.
std::string signature_of(std::uint16_t port, const std::vector<LanInterface>& interfaces);

}  // namespace quenda::tunnel::mdns
