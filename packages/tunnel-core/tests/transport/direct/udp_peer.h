// A plain UDP socket of a test: the far side of a hole punch, a STUN server or a stranger.
#pragma once

#include <poll.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/direct/desktop.h"

namespace quenda::tunnel::testing {

struct Received {
  std::string bytes;
  sockaddr_storage from{};
};

class UdpPeer {
 public:
  explicit UdpPeer(const char* host = "127.0.0.1") : socket_(bound_udp(host)) {
    port_ = port_of(socket_.get());
  }
  std::uint16_t port() const { return port_; }
  transport::Address address(const char* ip = "127.0.0.1") const {
    return {boost::asio::ip::make_address(ip), port_};
  }

  void send_to(std::string_view bytes, const sockaddr_storage& to) {
    socklen_t size = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ::sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             size);
  }

  // The next datagram within `limit`.
  std::optional<Received> receive(std::chrono::milliseconds limit = 10s) {
    pollfd readable{socket_.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Received got;
    std::string buffer(65536, '\0');
    socklen_t size = sizeof got.from;
    ssize_t length = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&got.from), &size);
    if (length < 0) return std::nullopt;
    got.bytes = buffer.substr(0, static_cast<std::size_t>(length));
    return got;
  }

  // Every datagram that arrives until none has come for `quiet`.
  std::vector<Received> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Received> all;
    while (auto got = receive(quiet)) all.push_back(std::move(*got));
    return all;
  }

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
};

// A punch packet of `type` with `nonce`.
inline std::string punch_bytes(std::uint8_t type, const std::string& nonce) {
  std::string packet("\0QUENDA\1", 8);
  packet.push_back(static_cast<char>(type));
  return packet + nonce;
}

}  // namespace quenda::tunnel::testing
