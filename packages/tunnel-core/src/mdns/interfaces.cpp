/*
 * Turns the kernel's list of network addresses into the interfaces and addresses worth announcing.
 * non_loopback_interfaces walks getifaddrs and folds its entries into one SystemInterface per
 * name; usable_interfaces then filters these and keeps, beside the full prefix list, the addresses
 * lan_address accepts. on_link checks a sender against that full list, not just against the
 * announced addresses. signature_of condenses the result into a string, so two lists can be
 * compared for change.
 */
#include "mdns/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "logx/fd.h"

namespace quenda::tunnel::mdns {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::v4_mapped;

// Gives nullopt for null and for families other than IPv4 and IPv6, such as the link-layer entries
// getifaddrs also lists. A v4-mapped IPv6 address comes back as plain IPv4, so later is_v4 tests
// see it as such.
std::optional<address> ip_of(const sockaddr* raw) {
  if (!raw) return std::nullopt;
  if (raw->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(raw);
    return address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (raw->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(raw);
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin6_addr, bytes.size());
    address_v6 v6(bytes, in->sin6_scope_id);
    if (v6.is_v4_mapped()) return make_address_v4(v4_mapped, v6);
    return v6;
  }
  return std::nullopt;
}

unsigned prefix_length(const sockaddr* mask) {
  auto ip = ip_of(mask);
  if (!ip) return 0;
  unsigned bits = 0;
  auto count = [&bits](const auto& bytes) {
    for (auto byte : bytes) bits += static_cast<unsigned>(__builtin_popcount(byte));
  };
  if (ip->is_v4())
    count(ip->to_v4().to_bytes());
  else
    count(ip->to_v6().to_bytes());
  return bits;
}

int mtu_of(int probe, const char* name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (probe < 0 || ::ioctl(probe, SIOCGIFMTU, &request) != 0) return 0;
  return request.ifr_mtu;
}

bool in_v4(const address_v4& ip, std::uint32_t network, unsigned length) {
  std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return (ip.to_uint() & mask) == network;
}

}  // namespace

bool Prefix::contains(const boost::asio::ip::address& ip) const {
  if (ip.is_v4() != address.is_v4()) return false;
  if (ip.is_v4()) {
    unsigned bits = std::min(length, 32u);
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    // Both sides are masked because `address` is the interface's own address with its host bits,
    // not the network address.
    return (ip.to_v4().to_uint() & mask) == (address.to_v4().to_uint() & mask);
  }
  auto a = ip.to_v6().to_bytes();
  auto b = address.to_v6().to_bytes();
  unsigned bits = std::min(length, 128u);
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    // A length of 60 compares seven whole bytes with mask 0xff, then takes 4 bits of the eighth
    // with mask 0xf0.
    auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool LanInterface::has_v4() const {
  for (const auto& ip : addresses)
    if (ip.is_v4()) return true;
  return false;
}

bool LanInterface::has_v6() const {
  for (const auto& ip : addresses)
    if (ip.is_v6()) return true;
  return false;
}

bool LanInterface::on_link(const address& source) const {
  if (source.is_v6() && source.to_v6().is_link_local()) return true;
  for (const auto& prefix : system.prefixes) {
    if (prefix.contains(source)) return true;
  }
  return false;
}

std::vector<SystemInterface> non_loopback_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw std::system_error(errno, std::generic_category(), "getifaddrs");
  }
  UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<SystemInterface> interfaces;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    // getifaddrs has one entry per address, so an interface with several turns up again under the
    // same name.
    SystemInterface* found = nullptr;
    for (auto& known : interfaces) {
      if (known.name == entry->ifa_name) found = &known;
    }
    if (!found) {
      SystemInterface fresh;
      fresh.index = ::if_nametoindex(entry->ifa_name);
      fresh.name = entry->ifa_name;
      fresh.mtu = mtu_of(probe.get(), entry->ifa_name);
      fresh.up = entry->ifa_flags & IFF_UP;
      fresh.multicast = entry->ifa_flags & IFF_MULTICAST;
      fresh.point_to_point = entry->ifa_flags & IFF_POINTOPOINT;
      if (fresh.index == 0) continue;  // gone while listed
      interfaces.push_back(std::move(fresh));
      // This pointer holds only until the next push_back, which may move the elements; each entry
      // looks it up anew.
      found = &interfaces.back();
    }
    if (auto ip = ip_of(entry->ifa_addr)) {
      found->prefixes.push_back(Prefix{*ip, prefix_length(entry->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

bool lan_address(const address& ip, bool loopback) {
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  // The kernel gives link-local IPv6 addresses a scope id, so they drop out here.
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) return false;
  if (ip.is_loopback()) return ip.is_v4() && loopback;
  if (ip.is_v4()) {
    auto v4 = ip.to_v4();
    return in_v4(v4, 0x0a000000, 8) || in_v4(v4, 0xac100000, 12) || in_v4(v4, 0xc0a80000, 16) ||
           in_v4(v4, 0x64400000, 10);
  }
  return (ip.to_v6().to_bytes()[0] & 0xfe) == 0xfc;  // unique local, fc00::/7
}

std::vector<LanInterface> usable_interfaces(const std::vector<SystemInterface>& interfaces) {
  std::vector<LanInterface> usable;
  for (const auto& system : interfaces) {
    if (!system.up || system.point_to_point) continue;
    if (!system.loopback && !system.multicast) continue;
    LanInterface lan{system, {}};
    for (const auto& prefix : system.prefixes) {
      if (lan_address(prefix.address, system.loopback)) lan.addresses.push_back(prefix.address);
    }
    if (!lan.addresses.empty()) usable.push_back(std::move(lan));
  }
  return usable;
}

std::string signature_of(std::uint16_t port, const std::vector<LanInterface>& interfaces) {
  std::string signature = std::to_string(port);
  for (const auto& lan : interfaces) {
    signature += "|" + std::to_string(lan.system.index) + "," + lan.system.name + "," +
                 std::to_string(lan.system.mtu);
    for (const auto& ip : lan.addresses) signature += "," + ip.to_string();
  }
  return signature;
}

}  // namespace quenda::tunnel::mdns
