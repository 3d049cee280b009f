/*
 * Moves UDP datagrams in batches between a non-blocking socket and the transport, together with
 * the local address and interface each one used. Receiving splits the buffers the kernel coalesced
 * (GRO) back into datagrams; sending hands over a run of equal segments in one call (GSO) and
 * falls back to single sends when the kernel refuses. The local address reported on receipt can be
 * passed back to send, so that a wildcard socket answers from the address the peer used.
 */
#include "transport/direct/udp.h"

#include <fcntl.h>
#include <netinet/udp.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quenda::tunnel::transport::direct {

namespace {

constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// Reads errno, so it must be called straight after the failing system call.
std::system_error failure(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

int socket_family(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw failure("read UDP socket address");
  }
  return address.ss_family;
}

bool is_wildcard(const SocketAddress& address) {
  // An address that from_sockaddr can't convert counts as not wildcard.
  auto plain = from_sockaddr(address.get(), address.size);
  return plain && plain->ip.is_unspecified();
}

template <typename T>
bool set_option(int fd, int level, int name, T value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

bool SocketAddress::operator==(const SocketAddress& other) const {
  // Compares raw bytes, including port, scope and padding, so addresses must be built in zeroed
  // storage to match.
  return size == other.size && std::memcmp(&storage, &other.storage, size) == 0;
}

UdpSocket::UdpSocket(boost::asio::any_io_executor executor, UniqueFd fd) : descriptor_(executor) {
  if (!fd) throw std::system_error(EBADF, std::generic_category(), "UDP socket");
  int native = fd.get();
  family_ = socket_family(native);
  if (family_ != AF_INET && family_ != AF_INET6) {
    throw std::system_error(EAFNOSUPPORT, std::generic_category(), "UDP socket family");
  }
  // Keeps the flags already set and adds O_NONBLOCK; without it, receive would block on an empty
  // socket instead of getting EAGAIN.
  int flags = ::fcntl(native, F_GETFL);
  if (flags < 0 || ::fcntl(native, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw failure("make UDP socket non-blocking");
  }
  bound_.size = sizeof bound_.storage;
  if (::getsockname(native, bound_.get(), &bound_.size) != 0) {
    throw failure("read UDP socket address");
  }
  local_ = from_sockaddr(bound_.get(), bound_.size).value_or(Address{});
  // Decides whether send_one must name a source address; a socket bound to one address already has
  // it fixed.
  wildcard_ = is_wildcard(bound_);
  // Larger buffers ride out bursts; the kernel caps them at its own maximum.
  set_option(native, SOL_SOCKET, SO_RCVBUF, socket_buffer_bytes);
  set_option(native, SOL_SOCKET, SO_SNDBUF, socket_buffer_bytes);
  if (family_ == AF_INET6) {
    // Makes the kernel attach the destination address to each datagram, which receive turns into
    // datagram.local.
    set_option(native, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  }
  // An IPv6 socket also receives IPv4 datagrams; their destination comes as IP_PKTINFO on some
  // kernels and as a mapped IPV6_PKTINFO on others.
  set_option(native, IPPROTO_IP, IP_PKTINFO, 1);
  gro_ = set_option(native, IPPROTO_UDP, UDP_GRO, 1);
  gso_ = true;  // tried on the first coalesced send, dropped when the kernel refuses it

  // One slot of buffer_size bytes per message of a batch; the spans receive returns point into it.
  buffers_.resize(batch * buffer_size);
  controls_.resize(batch);
  names_.resize(batch);
  received_.reserve(batch * 64);
  // Ownership passes to descriptor_ last; until here fd holds it, also when a check above throws.
  descriptor_.assign(fd.release());
}

// The returned list and its byte spans last only until the next call, which clears the list and
// reuses the buffers.
const std::vector<Datagram>& UdpSocket::receive() {
  received_.clear();
  drained_ = true;
  std::array<mmsghdr, batch> messages{};
  std::array<iovec, batch> vectors{};
  for (std::size_t i = 0; i < batch; ++i) {
    vectors[i] = {buffers_.data() + i * buffer_size, buffer_size};
    // Zeroed each time, so bytes of an earlier, longer address can't upset SocketAddress
    // comparison.
    names_[i] = {};
    messages[i].msg_hdr.msg_name = &names_[i].storage;
    // The kernel overwrites this and msg_controllen with the lengths it used, so both are set
    // afresh on each call.
    messages[i].msg_hdr.msg_namelen = sizeof names_[i].storage;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls_[i].data();
    messages[i].msg_hdr.msg_controllen = controls_[i].size();
  }
  int count = 0;
  do {
    count = ::recvmmsg(native(), messages.data(), batch, 0, nullptr);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    // Nothing waiting is a normal outcome: the list is empty and drained_ stays true.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return received_;
    // An ICMP error of an earlier send is reported here once; the socket itself is fine.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
      return received_;
    }
    throw failure("receive UDP datagrams");
  }
  // A full batch means more may be queued, so drained_ turns false and the caller can read again.
  drained_ = static_cast<std::size_t>(count) < batch;
  for (int i = 0; i < count; ++i) {
    auto& header = messages[i].msg_hdr;
    if (header.msg_flags & MSG_TRUNC) continue;  // never happens with 64 KiB buffers
    Datagram datagram;
    datagram.remote.storage = names_[i].storage;
    datagram.remote.size = header.msg_namelen;
    // Stays 0 unless the kernel reports a coalesced buffer, and then the whole message is one
    // datagram.
    std::size_t segment = 0;
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
         control = CMSG_NXTHDR(&header, control)) {
      if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(control), sizeof info);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = info.ipi6_addr;
        // Packet info carries no port, so it comes from the bound address.
        local.sin6_port = reinterpret_cast<const sockaddr_in6*>(bound_.get())->sin6_port;
        // Link-local addresses are ambiguous without their interface; others keep scope 0, so the
        // same address compares equal whichever interface it arrived on.
        if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) local.sin6_scope_id = info.ipi6_ifindex;
        std::memcpy(&datagram.local.storage, &local, sizeof local);
        datagram.local.size = sizeof local;
        datagram.interface = info.ipi6_ifindex;
      } else if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(control), sizeof info);
        if (family_ == AF_INET) {
          sockaddr_in local{};
          local.sin_family = AF_INET;
          // On receipt ipi_addr is the destination in the packet's header, the address the peer
          // sent to.
          local.sin_addr = info.ipi_addr;
          local.sin_port = reinterpret_cast<const sockaddr_in*>(bound_.get())->sin_port;
          std::memcpy(&datagram.local.storage, &local, sizeof local);
          datagram.local.size = sizeof local;
        } else {
          sockaddr_in6 local{};
          local.sin6_family = AF_INET6;
          // Builds the IPv4-mapped form: ten zero bytes, two 0xff bytes, then the four IPv4 bytes,
          // so an IPv6 socket sees one address family.
          local.sin6_addr.s6_addr[10] = 0xff;
          local.sin6_addr.s6_addr[11] = 0xff;
          std::memcpy(&local.sin6_addr.s6_addr[12], &info.ipi_addr, 4);
          local.sin6_port = reinterpret_cast<const sockaddr_in6*>(bound_.get())->sin6_port;
          std::memcpy(&datagram.local.storage, &local, sizeof local);
          datagram.local.size = sizeof local;
        }
        datagram.interface = static_cast<unsigned>(info.ipi_ifindex);
      } else if (control->cmsg_level == IPPROTO_UDP && control->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(control), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    const std::uint8_t* bytes = buffers_.data() + static_cast<std::size_t>(i) * buffer_size;
    std::size_t length = messages[i].msg_len;
    if (segment == 0 || segment >= length) {
      datagram.bytes = {bytes, length};
      received_.push_back(datagram);
      continue;
    }
    // The last piece may be shorter: 3000 bytes with a segment of 1200 give 1200, 1200 and 600,
    // all with the same addresses.
    for (std::size_t at = 0; at < length; at += segment) {
      Datagram part = datagram;
      part.bytes = {bytes + at, std::min(segment, length - at)};
      received_.push_back(part);
    }
  }
  return received_;
}

error_code UdpSocket::send(std::span<const std::uint8_t> bytes, std::size_t segment,
                           const SocketAddress& remote, const SocketAddress* local,
                           unsigned interface) {
  // A segment of 0, or one covering all the bytes, means a single datagram, so no segmentation is
  // requested.
  if (segment == 0 || segment >= bytes.size()) {
    return send_one(bytes, 0, remote, local, interface);
  }
  if (gso_) {
    auto error = send_one(bytes, segment, remote, local, interface);
    // On would_block nothing was sent, so the caller may offer the whole run again.
    if (!error || error == boost::asio::error::would_block) return error;
    // These three errors can mean that the kernel or device can't segment; others, such as an
    // unreachable network, are returned since splitting wouldn't help.
    if (error != boost::system::errc::invalid_argument && error != boost::system::errc::io_error &&
        error != boost::system::errc::not_supported) {
      return error;
    }
    // Stays off for the life of the socket, so later runs go straight to the loop, which now sends
    // these same bytes.
    gso_ = false;
  }
  for (std::size_t at = 0; at < bytes.size(); at += segment) {
    auto error = send_one(bytes.subspan(at, std::min(segment, bytes.size() - at)), 0, remote, local,
                          interface);
    // A full buffer after some segments went out drops the rest, as the network would.
    if (error && !(error == boost::asio::error::would_block && at > 0)) return error;
  }
  return {};
}

error_code UdpSocket::send_one(std::span<const std::uint8_t> bytes, std::size_t segment,
                               const SocketAddress& remote, const SocketAddress* local,
                               unsigned interface) {
  iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_name = const_cast<sockaddr*>(remote.get());
  header.msg_namelen = remote.size;
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  // Aligned for cmsghdr and sized for the larger packet info plus a segment size, the most one
  // send attaches.
  alignas(cmsghdr)
      std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))>
          control{};
  std::size_t used = 0;
  header.msg_control = control.data();
  // Set to the full capacity first because the CMSG macros check it for room; cut to the used
  // length before sending.
  header.msg_controllen = control.size();
  cmsghdr* next = CMSG_FIRSTHDR(&header);
  // Without this the kernel picks the source by route, and a host with several addresses could
  // answer from one the peer doesn't expect.
  if (wildcard_ && local != nullptr && local->size > 0) {
    if (family_ == AF_INET6 && local->storage.ss_family == AF_INET6) {
      in6_pktinfo info{};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local->get())->sin6_addr;
      // Index 0 leaves the interface to routing; a link-local source needs the one it belongs to.
      info.ipi6_ifindex = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? interface : 0;
      next->cmsg_level = IPPROTO_IPV6;
      next->cmsg_type = IPV6_PKTINFO;
      next->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(next), &info, sizeof info);
      used += CMSG_SPACE(sizeof info);
      next = CMSG_NXTHDR(&header, next);
    } else if (family_ == AF_INET && local->storage.ss_family == AF_INET) {
      in_pktinfo info{};
      // When sending, ipi_spec_dst is the field that sets the source address.
      info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local->get())->sin_addr;
      next->cmsg_level = IPPROTO_IP;
      next->cmsg_type = IP_PKTINFO;
      next->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(next), &info, sizeof info);
      used += CMSG_SPACE(sizeof info);
      next = CMSG_NXTHDR(&header, next);
    }
  }
  if (segment > 0) {
    // UDP_SEGMENT takes a 16-bit size, unlike the int that UDP_GRO delivers.
    std::uint16_t size = static_cast<std::uint16_t>(segment);
    next->cmsg_level = IPPROTO_UDP;
    next->cmsg_type = UDP_SEGMENT;
    next->cmsg_len = CMSG_LEN(sizeof size);
    std::memcpy(CMSG_DATA(next), &size, sizeof size);
    used += CMSG_SPACE(sizeof size);
  }
  header.msg_controllen = used;
  // With no control message the pointer is cleared as well, so the header describes a plain send.
  if (used == 0) header.msg_control = nullptr;
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(native(), &header, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return {};
  // ENOBUFS is also a passing lack of room, so callers handle it like a full socket buffer.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
    return boost::asio::error::would_block;
  }
  return {errno, boost::system::generic_category()};
}

error_code UdpSocket::close() {
  error_code error;
  // Ends pending waits with operation_aborted before the descriptor goes; the result returned is
  // that of close, which overwrites this one.
  descriptor_.cancel(error);
  descriptor_.close(error);
  return error;
}

}  // namespace quenda::tunnel::transport::direct
