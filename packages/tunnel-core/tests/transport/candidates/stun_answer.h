// The tests' own encoding of STUN Binding Success Responses, written from RFC 5389 and not
// from the desktop's parser.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>

namespace quenda::tunnel::candidates {

// The length field counts the value without its padding, while the value itself is filled with
// zeros to a multiple of four: 5 bytes give length 5 and 3 zeros. The outer modulo keeps an 8-byte
// value from gaining 4 more.
inline std::string attribute(std::uint16_t type, const std::string& value) {
  std::string out{static_cast<char>(type >> 8), static_cast<char>(type & 0xff),
                  static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xff)};
  out += value;
  out.append((4 - value.size() % 4) % 4, '\0');
  return out;
}

// The id serves only as a switch and its bytes are not read: null writes port and address plainly,
// otherwise both are XORed, so port 0x1234 becomes 0x3326.
inline std::string ipv4_value(const std::string& address, std::uint16_t port, const std::string* id) {
  auto bytes = boost::asio::ip::make_address_v4(address).to_bytes();
  std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  std::uint16_t shown = id != nullptr ? port ^ 0x2112 : port;
  std::string out{0, 1, static_cast<char>(shown >> 8), static_cast<char>(shown & 0xff)};
  for (int i = 0; i < 4; ++i) out += static_cast<char>(bytes[i] ^ (id != nullptr ? cookie[i] : 0));
  return out;
}

// The length covers the attributes alone, so the id must be exactly 12 bytes to complete the
// 20-byte header.
inline std::string success(const std::string& id, const std::string& attributes) {
  std::string out{1, 1, static_cast<char>(attributes.size() >> 8),
                  static_cast<char>(attributes.size() & 0xff), 0x21, 0x12,
                  static_cast<char>(0xA4), 0x42};
  return out + id + attributes;
}

inline std::string xor_mapped(const std::string& id, const std::string& address, std::uint16_t port) {
  return attribute(0x0020, ipv4_value(address, port, &id));
}

// A request shorter than 8 bytes makes substr throw.
inline std::string transaction_of(const std::string& request) { return request.substr(8, 12); }

}  // namespace quenda::tunnel::candidates
