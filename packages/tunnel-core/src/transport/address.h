// Network endpoint addresses (IP and port) as the transports report them, and their conversion
// to and from the socket API's forms.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::tunnel::transport {

struct Address {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  // "192.0.2.7:4740" or "[2001:db8::1]:4740".
  std::string text() const;
  bool operator==(const Address&) const = default;
};

// The plain IPv4 form of an IPv4 address written in IPv6 form (::ffff:a.b.c.d); any other
// address unchanged.
Address unmapped(const Address& address);

// An address and port in the text form above (IPv6 in brackets); nullopt when it is not one.
std::optional<Address> parse_address(std::string_view text);

// The address of a socket address of family AF_INET or AF_INET6, unmapped; nullopt otherwise.
std::optional<Address> from_sockaddr(const sockaddr* address, socklen_t size);

// `address` as a socket address for a socket of `family`: an IPv4 address becomes IPv4-mapped
// for an AF_INET6 socket. Returns the size used, or 0 when the socket cannot reach it (IPv6 on
// an AF_INET socket).
socklen_t to_sockaddr(const Address& address, int family, sockaddr_storage& out);

}  // namespace quenda::tunnel::transport
