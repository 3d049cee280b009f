// libFuzzer target: arbitrary datagrams through the direct socket's sorting (QUIC, punch packet or
// other), the punch packet's parse and the QUIC header fields the connection-id table is read by.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "transport/direct/packet.h"

namespace direct = quenda::tunnel::transport::direct;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> datagram(data, size);
  constexpr std::size_t cid_length = 18;
  // The first byte after a greased first byte decides whether the id is one of ours.
  auto live = [&](std::span<const std::uint8_t> cid) {
    if (cid.size() != cid_length) std::abort();
    return (cid[0] & 1) != 0;
  };
  auto kind = direct::classify(datagram, cid_length, live);
  auto punch = direct::parse_punch(datagram);
  if (size > 0 && (data[0] & 0xc0) != 0 && kind != direct::DatagramKind::quic) std::abort();
  if (kind == direct::DatagramKind::punch && !punch) std::abort();
  if (punch) {
    if (size != direct::punch_size) std::abort();
    auto again = direct::punch_packet(punch->type, punch->nonce);
    if (!std::equal(again.begin(), again.end(), data)) std::abort();
  }
  if (kind == direct::DatagramKind::quic) {
    ngtcp2_version_cid version{};
    if (ngtcp2_pkt_decode_version_cid(&version, data, size, cid_length) == 0 &&
        version.dcid + version.dcidlen > data + size) {
      std::abort();
    }
    ngtcp2_pkt_hd header{};
    ngtcp2_accept(&header, data, size);
  }
  return 0;
}
