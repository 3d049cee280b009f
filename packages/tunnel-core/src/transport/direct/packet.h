// What one datagram on the direct socket is: QUIC, a hole-punch packet, or something else (STUN
// answers and strangers), and the punch packet's wire form. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace quenda::tunnel::transport::direct {

// A punch packet: the magic (a zero byte, "QUENDA", the byte 0x01), a type byte and a 16-byte
// nonce, 25 bytes in all.
inline constexpr std::size_t punch_size = 25;
inline constexpr std::array<std::uint8_t, 8> punch_magic{0x00, 'Q', 'U', 'E', 'N', 'D', 'A', 0x01};

enum class PunchType : std::uint8_t { probe = 1, reply = 2 };
using Nonce = std::array<std::uint8_t, 16>;

struct Punch {
  PunchType type = PunchType::probe;
  Nonce nonce{};
};

// The punch packet in `datagram`: exactly 25 bytes, the magic and a type of 1 or 2.
std::optional<Punch> parse_punch(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, punch_size> punch_packet(PunchType type, const Nonce& nonce);

enum class DatagramKind { quic, punch, other };

// Whether `cid` is one of the connection ids this endpoint issued and still uses.
using LiveConnectionId = std::function<bool(std::span<const std::uint8_t> cid)>;

// A first byte with 0x80 (long header) or 0x40 (the fixed bit of a short header) set is QUIC.
// Peers that grease the fixed bit clear it, so a first byte of 0x00 to 0x3f is QUIC too when
// the `cid_length` bytes after it are a live connection id of ours; otherwise it is a punch
// packet when it parses as one, else something else.
DatagramKind classify(std::span<const std::uint8_t> datagram, std::size_t cid_length,
                      const LiveConnectionId& live);

}  // namespace quenda::tunnel::transport::direct
