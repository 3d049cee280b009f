/*
 * Sorts datagrams and converts punch packets to and from bytes, keeping no state between calls.
 * Incoming bytes go through classify, which tries the cheap header test first and parses for a
 * punch last, while punch_packet builds the layout that parse_punch accepts.
 */
#include "transport/direct/packet.h"

#include <algorithm>

namespace quenda::tunnel::transport::direct {

std::optional<Punch> parse_punch(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != punch_size) return std::nullopt;
  if (!std::equal(punch_magic.begin(), punch_magic.end(), datagram.begin())) return std::nullopt;
  // The exact size check above keeps this read in bounds: magic in bytes 0 to 7, type at 8, nonce
  // in 9 to 24.
  std::uint8_t type = datagram[punch_magic.size()];
  if (type != static_cast<std::uint8_t>(PunchType::probe) &&
      type != static_cast<std::uint8_t>(PunchType::reply)) {
    return std::nullopt;
  }
  Punch punch;
  punch.type = static_cast<PunchType>(type);
  std::copy(datagram.begin() + punch_magic.size() + 1, datagram.end(), punch.nonce.begin());
  return punch;
}

std::array<std::uint8_t, punch_size> punch_packet(PunchType type, const Nonce& nonce) {
  std::array<std::uint8_t, punch_size> packet{};
  std::copy(punch_magic.begin(), punch_magic.end(), packet.begin());
  packet[punch_magic.size()] = static_cast<std::uint8_t>(type);
  std::copy(nonce.begin(), nonce.end(), packet.begin() + punch_magic.size() + 1);
  return packet;
}

DatagramKind classify(std::span<const std::uint8_t> datagram, std::size_t cid_length,
                      const LiveConnectionId& live) {
  if (datagram.empty()) return DatagramKind::other;
  if ((datagram[0] & 0xc0) != 0) return DatagramKind::quic;
  // Needs one byte more than the id, so subspan stays in range: an 8-byte id takes at least 9
  // bytes.
  if (cid_length > 0 && datagram.size() > cid_length && live &&
      live(datagram.subspan(1, cid_length))) {
    return DatagramKind::quic;
  }
  return parse_punch(datagram) ? DatagramKind::punch : DatagramKind::other;
}

}  // namespace quenda::tunnel::transport::direct
