/*
 * Asks the kernel for its routes, with one rtnetlink dump per address family, and for its
 * interface list, and folds both into one NetworkState. A default route yields an interface and,
 * for IPv4, a next hop; gateway_of turns that next hop into a Gateway by asking a connected UDP
 * socket which local address it would send from. A failed read of routes or interfaces throws,
 * while an unknown source address only leaves the gateway unset. Nothing is kept between calls.
 */
#include "transport/candidates/portmap/network_state.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "logx/fd.h"
#include "transport/address.h"

namespace quenda::tunnel::portmap {

namespace ip = boost::asio::ip;

namespace {

// Reads errno, so it must be called straight after the call that failed, before anything else can
// overwrite it.
[[noreturn]] void fail(const char* step) {
  throw std::system_error(errno, std::generic_category(), step);
}

struct DefaultRoute {
  unsigned interface = 0;
  std::optional<ip::address_v4> next_hop;
  std::uint32_t metric = std::numeric_limits<std::uint32_t>::max();
};

// The main table's default unicast route of `family` with the lowest metric (among those with a
// next hop, for IPv4).
std::optional<DefaultRoute> default_route(int family) {
  // A fresh socket for each dump: only the answers to this one request arrive on it, so the fixed
  // sequence number below is enough and is not checked on the replies.
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) fail("open rtnetlink socket");
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  if (::send(socket.get(), &request, request.header.nlmsg_len, 0) < 0) fail("ask for routes");

  std::optional<DefaultRoute> best;
  // One recv takes one netlink datagram, which packs many route messages; what does not fit in the
  // buffer is cut off and lost, so a smaller buffer could lose routes.
  std::vector<char> buffer(32 * 1024);
  // A dump may span several datagrams, so the loop ends only at NLMSG_DONE or by throwing.
  for (;;) {
    ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read routes");
    }
    // Signed, because NLMSG_NEXT subtracts the aligned message length and may take it below zero
    // at the end.
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return best;
      if (message->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends a negated errno, so -1 becomes 1 (EPERM) here.
        errno = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(message))->error;
        fail("read routes");
      }
      if (message->nlmsg_type != RTM_NEWROUTE) continue;
      auto* route = reinterpret_cast<rtmsg*>(NLMSG_DATA(message));
      // A prefix length of 0 marks a default route; the type check leaves out unreachable and
      // blackhole defaults, which lead nowhere.
      if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
      // This header field has only 8 bits. A table such as 1000 is given in full by the RTA_TABLE
      // attribute, which replaces this value below.
      unsigned table = route->rtm_table;
      DefaultRoute found;
      int attributes = static_cast<int>(RTM_PAYLOAD(message));
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributes);
           attribute = RTA_NEXT(attribute, attributes)) {
        const void* value = RTA_DATA(attribute);
        std::size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == RTA_TABLE && size >= 4) {
          std::memcpy(&table, value, 4);
        } else if (attribute->rta_type == RTA_OIF && size >= 4) {
          std::memcpy(&found.interface, value, 4);
        } else if (attribute->rta_type == RTA_PRIORITY && size >= 4) {
          std::memcpy(&found.metric, value, 4);
        } else if (attribute->rta_type == RTA_GATEWAY && family == AF_INET && size >= 4) {
          // The attribute is already in network order, as address_v4 expects its bytes, so nothing
          // is swapped.
          ip::address_v4::bytes_type bytes;
          std::memcpy(bytes.data(), value, 4);
          found.next_hop = ip::address_v4(bytes);
        }
      }
      if (table != RT_TABLE_MAIN || found.interface == 0) continue;
      // An IPv4 default without a next hop, as on a point-to-point link, names no gateway to talk
      // to. For IPv6 the next hop is never stored, so it cannot be demanded.
      if (family == AF_INET && !found.next_hop) continue;
      // Strictly less: between two routes of metric 100 the first in the dump stays.
      if (!best || found.metric < best->metric) best = found;
    }
  }
}

// The address a socket connected to `to` sends from; connecting a UDP socket sends nothing.
std::optional<ip::address_v4> source_towards(const ip::address_v4& to) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(to.to_uint());
  // Connecting makes the kernel choose a route and with it the source address, which getsockname
  // then reads; it fails when there is no route to the target.
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return std::nullopt;
  }
  return ip::address_v4(ntohl(local.sin_addr.s_addr));
}

std::optional<Gateway> gateway_of(const std::optional<DefaultRoute>& route) {
  if (!route || !route->next_hop) return std::nullopt;
  auto self = source_towards(*route->next_hop);
  if (!self || self->is_unspecified()) return std::nullopt;
  return Gateway{*route->next_hop, *self};
}

}  // namespace

std::optional<Gateway> default_gateway() { return gateway_of(default_route(AF_INET)); }

NetworkState read_network_state() {
  NetworkState state;
  auto v4 = default_route(AF_INET);
  auto v6 = default_route(AF_INET6);
  state.gateway = gateway_of(v4);
  state.v4_interface = v4 ? v4->interface : 0;
  state.v6_interface = v6 ? v6->interface : 0;

  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) fail("list network interfaces");
  // Owns the list from here on, so it is freed even if building an address below throws.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, ::freeifaddrs);
  for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface entry can come without an address, so the pointer is checked before the family
    // is read.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    if (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6) continue;
    socklen_t size = entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                            : sizeof(sockaddr_in6);
    auto address = transport::from_sockaddr(entry->ifa_addr, size);
    if (!address) continue;
    // The set sorts the pairs and drops duplicates, so two states compare equal whatever order the
    // kernel listed the addresses in.
    state.addresses.emplace(::if_nametoindex(entry->ifa_name), address->ip.to_string());
  }
  return state;
}

}  // namespace quenda::tunnel::portmap
