// The two PCP messages the port mapper speaks with the gateway (RFC 6887): MAP, which asks the
// gateway to forward an external UDP port to ours, and ANNOUNCE, which only asks whether it
// speaks PCP. Every multi-byte field is big-endian; addresses travel as 16 bytes, IPv4 in its
// IPv4-mapped form.
#pragma once

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/address.h"

namespace quenda::tunnel::portmap {

// The port PCP and NAT-PMP servers answer on, and the only one their answers may come from.
inline constexpr std::uint16_t gateway_port = 5351;

using Nonce = std::array<std::uint8_t, 12>;

struct PcpMapRequest {
  Nonce nonce{};                        // the same for every request about one mapping
  boost::asio::ip::address_v4 client;  // our address on the gateway's network
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_port = 0;  // the external port we would like; 0 for any
  std::uint32_t lifetime = 0;        // seconds; 0 deletes the mapping
};

// The 60-byte MAP request for UDP, with no preference for the external address.
std::vector<std::uint8_t> pcp_map_request(const PcpMapRequest& request);

// The 24-byte ANNOUNCE request.
std::vector<std::uint8_t> pcp_announce_request(const boost::asio::ip::address_v4& client);

// What one datagram from the gateway's PCP port says about a request of ours.
enum class PcpVerdict {
  unrelated,  // not an answer to this request (another opcode, nonce, protocol or port)
  no_pcp,     // a NAT-PMP-only gateway refusing the version: it speaks no PCP
  refused,    // the gateway answered with an error result
  granted,    // success
};

struct PcpAnswer {
  PcpVerdict verdict = PcpVerdict::unrelated;
  std::uint8_t result = 0;     // the result code (refused)
  std::uint32_t lifetime = 0;  // seconds granted (granted)
  transport::Address external;  // the external address and port (granted MAP)
};

// Reads an answer to `request`: version 2, the MAP opcode with the response bit, our nonce,
// protocol UDP and our internal port. A success must name an IPv4 external address and a
// lifetime, or it counts as refused.
PcpAnswer read_pcp_map_answer(std::span<const std::uint8_t> datagram,
                              const PcpMapRequest& request);

// Reads an answer to an ANNOUNCE: any version 2 answer to that opcode means the gateway speaks
// PCP, whatever its result.
PcpAnswer read_pcp_announce_answer(std::span<const std::uint8_t> datagram);

// The name of a PCP result code ("NOT_AUTHORIZED", ...), or "result N" for an unknown one.
std::string pcp_result_text(std::uint8_t result);

}  // namespace quenda::tunnel::portmap
