/*
 * Opens, joins, sends on and reads the IPv4 and IPv6 mDNS sockets through plain socket calls. A
 * socket serves one family and can serve several interfaces: open_multicast binds it without
 * choosing an interface, join_group is then called for each interface to listen on, and send_on
 * and receive_from carry the interface index with the single datagram as packet-info control data.
 * The family passed to join_group and send_on must be the one the socket was opened with. Setup
 * and receive failures are thrown, while send_on returns its error to the caller.
 */
#include "mdns/multicast.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenda::tunnel::mdns {

namespace {

// Reads errno, so it must run before another call can overwrite it.
std::system_error failure(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

// The size of T is passed as the option length, so `value` must have the very type the option
// expects: int for the flags and hop counts, a request struct for the memberships.
template <typename T>
void set_option(int fd, int level, int name, const T& value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throw failure(what);
}

sockaddr_storage group_address(int family, unsigned interface) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(mdns_port);
    in->sin_addr.s_addr = htonl(0xe00000fb);  // 224.0.0.251
  } else {
    auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(mdns_port);
    ::inet_pton(AF_INET6, "ff02::fb", &in->sin6_addr);
    // ff02::fb is link-local in scope and ambiguous without an interface; the IPv4 branch carries
    // none, and send_on selects it there.
    in->sin6_scope_id = interface;
  }
  return storage;
}

}  // namespace

std::string group_text(int family) { return family == AF_INET ? "224.0.0.251" : "ff02::fb"; }

UniqueFd open_multicast(int family) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) throw failure("socket");
  int on = 1;
  int off = 0;
  int hops = 255;  // receivers drop mDNS with any other hop limit
  // Both reuse options must be set before bind, or the bind fails when another responder already
  // holds the port.
  set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, on, "SO_REUSEADDR");
  set_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, on, "SO_REUSEPORT");
  sockaddr_storage bound{};
  socklen_t size = 0;
  if (family == AF_INET) {
    set_option(fd.get(), IPPROTO_IP, IP_PKTINFO, on, "IP_PKTINFO");
    set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, hops, "IP_MULTICAST_TTL");
    // Without this a wildcard socket also gets the groups other sockets joined elsewhere.
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    auto* in = reinterpret_cast<sockaddr_in*>(&bound);
    in->sin_family = AF_INET;
    in->sin_port = htons(mdns_port);
    size = sizeof(sockaddr_in);
  } else {
    // Keeps this socket off IPv4, so it can share the port with the IPv4 socket and mapped
    // addresses do not arrive.
    set_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, on, "IPV6_V6ONLY");
    set_option(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, on, "IPV6_RECVPKTINFO");
    set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops, "IPV6_MULTICAST_HOPS");
#ifdef IPV6_MULTICAST_ALL
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
#endif
    auto* in = reinterpret_cast<sockaddr_in6*>(&bound);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(mdns_port);
    size = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), size) != 0) throw failure("bind");
  return fd;
}

// The kernel refuses a second join of the same group on the same interface with EADDRINUSE, which
// is thrown here like other failures.
void join_group(int fd, int family, unsigned interface) {
  if (family == AF_INET) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(0xe00000fb);
    request.imr_ifindex = static_cast<int>(interface);
    set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, request, "IP_ADD_MEMBERSHIP");
  } else {
    ipv6_mreq request{};
    ::inet_pton(AF_INET6, "ff02::fb", &request.ipv6mr_multiaddr);
    request.ipv6mr_interface = interface;
    set_option(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, request, "IPV6_JOIN_GROUP");
  }
}

// `to` must be of `family`, since the address length passed on is derived from `family`. The
// interface is set twice: IP_MULTICAST_IF or IPV6_MULTICAST_IF stays on the socket and steers
// group sends, while the packet info applies to this datagram alone and also covers a unicast
// `to`.
std::error_code send_on(int fd, int family, unsigned interface, std::span<const std::uint8_t> bytes,
                        const sockaddr_storage* to) {
  sockaddr_storage target = to ? *to : group_address(family, interface);
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_name = &target;
  message.msg_namelen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  if (family == AF_INET) {
    ip_mreqn chosen{};
    chosen.imr_ifindex = static_cast<int>(interface);
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &chosen, sizeof chosen) != 0) {
      return {errno, std::generic_category()};
    }
    // The length has to be set first: CMSG_FIRSTHDR gives null when it is too small for a header.
    message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // The source address stays zero, which leaves its choice to the kernel.
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(interface);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  } else {
    int index = static_cast<int>(interface);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
      return {errno, std::generic_category()};
    }
    message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_ifindex = interface;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  // Sockets from open_multicast are non-blocking, so a full send buffer comes back as EAGAIN
  // rather than a wait.
  if (::sendmsg(fd, &message, MSG_NOSIGNAL) < 0) return {errno, std::generic_category()};
  return {};
}

// An empty datagram is still a result, with size 0; nullopt means that nothing was read.
std::optional<Received> receive_from(int fd, std::span<std::uint8_t> buffer) {
  Received received;
  alignas(cmsghdr) unsigned char control[256];
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &received.from;
  message.msg_namelen = sizeof received.from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t size = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (size < 0) {
    // An interrupted call counts as an empty queue; a waiting datagram stays there for the next
    // call.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    throw failure("recvmsg");
  }
  received.size = static_cast<std::size_t>(size);
  // On truncation `size` counts just the bytes that fitted, and the rest of the datagram is lost.
  received.truncated = message.msg_flags & MSG_TRUNC;
  for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      received.interface = static_cast<unsigned>(info.ipi_ifindex);
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      received.interface = info.ipi6_ifindex;
    }
  }
  if (received.from.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&received.from);
    received.source = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    received.source_port = ntohs(in->sin_port);
  } else if (received.from.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&received.from);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin6_addr, bytes.size());
    boost::asio::ip::address_v6 v6(bytes, in->sin6_scope_id);
    if (v6.is_v4_mapped()) {
      received.source = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    } else {
      received.source = v6;
    }
    received.source_port = ntohs(in->sin6_port);
  }
  return received;
}

}  // namespace quenda::tunnel::mdns
