// The direct transport's UDP socket: batched, non-blocking reads and writes with the kernel's
// help where it offers it (recvmmsg, UDP GRO on receive, UDP GSO on send), and the local
// address each datagram was sent to, so that a desktop with several addresses answers from the
// one the phone wrote to.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "logx/fd.h"
#include "transport/address.h"

namespace quenda::tunnel::transport::direct {

using boost::system::error_code;

// A socket address in the socket's own family (IPv4 written IPv4-mapped on an IPv6 socket).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  bool operator==(const SocketAddress& other) const;
};

// One received datagram, or one segment of a coalesced receive.
struct Datagram {
  std::span<const std::uint8_t> bytes;
  SocketAddress remote;
  SocketAddress local;  // the address it was sent to; size 0 when the kernel did not tell
  unsigned interface = 0;
};

class UdpSocket {
 public:
  // Takes `fd`, a bound UDP socket, over. Throws std::system_error when it cannot be prepared.
  UdpSocket(boost::asio::any_io_executor executor, UniqueFd fd);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int family() const noexcept { return family_; }
  int native() noexcept { return descriptor_.native_handle(); }
  // The bound address, unmapped.
  Address local_addr() const { return local_; }
  // The bound address in socket form, with the port a local address of a datagram lacks.
  const SocketAddress& bound() const noexcept { return bound_; }

  // The datagrams waiting now, at most one batch, each whole (nothing is cut); empty when none
  // waits. Valid until the next call. Throws std::system_error on a failure of the socket.
  const std::vector<Datagram>& receive();
  // Whether the last receive() emptied the socket; false when it took a full batch and more may
  // wait.
  bool drained() const noexcept { return drained_; }

  // Sends `bytes` as datagrams of `segment` bytes (the last may be shorter) to `remote`, from
  // `local` when it is known. Returns boost::asio::error::would_block when the socket's buffer
  // is full; nothing of `bytes` was sent then.
  error_code send(std::span<const std::uint8_t> bytes, std::size_t segment,
                  const SocketAddress& remote, const SocketAddress* local, unsigned interface);

  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                  std::forward<Token>(token));
  }
  template <typename Token>
  auto async_wait_writable(Token&& token) {
    return descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                  std::forward<Token>(token));
  }

  // Cancels the waits and closes the socket; returns the close's failure, if any.
  error_code close();

 private:
  static constexpr std::size_t batch = 8;
  static constexpr std::size_t buffer_size = 65536;

  error_code send_one(std::span<const std::uint8_t> bytes, std::size_t segment,
                      const SocketAddress& remote, const SocketAddress* local, unsigned interface);

  boost::asio::posix::stream_descriptor descriptor_;
  int family_ = AF_INET6;
  Address local_;
  SocketAddress bound_;
  bool wildcard_ = false;  // bound to every address: replies name their source
  bool gso_ = false;
  bool gro_ = false;
  bool drained_ = true;
  std::vector<std::uint8_t> buffers_;
  std::vector<std::array<std::uint8_t, 128>> controls_;
  std::vector<SocketAddress> names_;
  std::vector<Datagram> received_;
};

}  // namespace quenda::tunnel::transport::direct
