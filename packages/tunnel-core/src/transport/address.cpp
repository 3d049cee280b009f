/*
 * Converts an IP address and port between text, the Address value and the socket API's structures.
 * Reading a socket address and writing one both go through the same unmapping step, so an IPv4
 * peer seen on an IPv6 socket compares equal to its plain form. Parsing text does not unmap.
 */
#include "transport/address.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace quenda::tunnel::transport {

namespace ip = boost::asio::ip;

std::string Address::text() const {
  std::string port_text = std::to_string(port);
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port_text;
  return ip.to_string() + ":" + port_text;
}

Address unmapped(const Address& address) {
  // The mapped test must come first, because make_address_v4 throws for an IPv6 address that is
  // not mapped.
  if (address.ip.is_v6() && address.ip.to_v6().is_v4_mapped()) {
    return {ip::make_address_v4(ip::v4_mapped, address.ip.to_v6()), address.port};
  }
  return address;
}

std::optional<Address> parse_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For [::1]:80 the bracket closes at index 4, so the host is the 3 characters from index 1 and
    // the port starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // Exactly one colon is allowed without brackets, which refuses a bare ::1.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars reports overflow and takes no sign or leading space; comparing end refuses trailing
  // text such as 80x. Port 0 is accepted.
  if (error != std::errc() || end != port.data() + port.size() || port.empty() || value > 65535) {
    return std::nullopt;
  }
  boost::system::error_code bad;
  auto address = ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  if (text.starts_with('[') != address.is_v6()) return std::nullopt;
  return Address{address, static_cast<std::uint16_t>(value)};
}

std::optional<Address> from_sockaddr(const sockaddr* address, socklen_t size) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    // Copied after the size check, so nothing past the given bytes is read and the pointer's
    // alignment does not matter.
    std::memcpy(&in, address, sizeof in);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return Address{ip::address_v4(bytes), ntohs(in.sin_port)};
  }
  if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return unmapped(Address{ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port)});
  }
  return std::nullopt;
}

socklen_t to_sockaddr(const Address& address, int family, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  // Unmapping first lets a mapped address go out on an AF_INET socket; for other families IPv4 is
  // mapped again below.
  Address plain = unmapped(address);
  if (family == AF_INET) {
    if (!plain.ip.is_v4()) return 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(plain.port);
    auto bytes = plain.ip.to_v4().to_bytes();
    std::memcpy(&in.sin_addr, bytes.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(plain.port);
  ip::address_v6 v6 =
      plain.ip.is_v4() ? ip::make_address_v6(ip::v4_mapped, plain.ip.to_v4()) : plain.ip.to_v6();
  auto bytes = v6.to_bytes();
  std::memcpy(&in6.sin6_addr, bytes.data(), 16);
  in6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

}  // namespace quenda::tunnel::transport
