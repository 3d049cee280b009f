// The announcement and goodbye of one interface as a neighbour receives them, written out by
// hand from the wire format: header, then PTR, SRV, TXT and the addresses, with the name
// compression a careful packer gives (every repeated name and suffix as a pointer backwards).
// The key's fingerprint always has 16 digits and its id 24 characters, so the offsets are fixed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace quenda::tunnel::testing {

inline std::vector<std::uint8_t> expected_announcement(
    const std::string& fingerprint, const std::string& id, std::uint16_t port,
    const std::vector<boost::asio::ip::address>& addresses, bool goodbye) {
  std::vector<std::uint8_t> out;
  auto u8 = [&](unsigned value) { out.push_back(static_cast<std::uint8_t>(value)); };
  auto u16 = [&](unsigned value) {
    u8(value >> 8);
    u8(value & 0xff);
  };
  auto u32 = [&](std::uint32_t value) {
    u16(value >> 16);
    u16(value & 0xffff);
  };
  auto text = [&](const std::string& label) {
    u8(static_cast<unsigned>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  };
  const unsigned unique = goodbye ? 0x0001 : 0x8001;
  const std::uint32_t ttl = goodbye ? 0 : 120;
  const std::string label = "quenda-" + fingerprint;  // 23 bytes

  u16(0);       // id
  u16(0x8400);  // QR, AA
  u16(0);
  u16(static_cast<unsigned>(3 + addresses.size()));
  u16(0);
  u16(0);
  // 12: "_quenda._udp.local." in full; "local." starts at 25.
  text("_quenda");
  text("_udp");
  text("local");
  u8(0);
  u16(12);  // PTR
  u16(1);
  u32(goodbye ? 0 : 4500);
  u16(26);
  text(label);  // 42: the instance label
  u16(0xc00c);
  // SRV of the instance (42)
  u16(0xc02a);
  u16(33);
  u16(unique);
  u32(ttl);
  u16(32);
  u16(0);
  u16(0);
  u16(port);
  text(label);  // 86: the host label
  u16(0xc019);
  // TXT of the instance
  u16(0xc02a);
  u16(16);
  u16(unique);
  u32(ttl);
  std::vector<std::string> strings = {"v=1", "id=" + id, "fp=" + fingerprint};
  unsigned length = 0;
  for (const auto& string : strings) length += 1 + static_cast<unsigned>(string.size());
  u16(length);
  for (const auto& string : strings) text(string);
  for (const auto& ip : addresses) {
    u16(0xc056);  // the host name (86)
    u16(ip.is_v4() ? 1 : 28);
    u16(unique);
    u32(ttl);
    if (ip.is_v4()) {
      u16(4);
      for (auto byte : ip.to_v4().to_bytes()) u8(byte);
    } else {
      u16(16);
      for (auto byte : ip.to_v6().to_bytes()) u8(byte);
    }
  }
  return out;
}

}  // namespace quenda::tunnel::testing
