/*
 * Builds MAP and ANNOUNCE requests as bytes and judges the datagrams that come back, with no
 * socket and no state of its own. Both requests start with the same header, and both readers first
 * pass the datagram to read_header, going on only when it returns nullopt. Its length check is
 * what lets the readers use fixed offsets. A MAP answer is matched against the request itself, so
 * the nonce and internal port must stay as they were when the request was built.
 */
#include "transport/candidates/portmap/pcp.h"

#include <algorithm>
#include <optional>

namespace quenda::tunnel::portmap {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint8_t version = 2;
constexpr std::uint8_t opcode_announce = 0;
constexpr std::uint8_t opcode_map = 1;
constexpr std::uint8_t response_bit = 0x80;
constexpr std::uint8_t protocol_udp = 17;
constexpr std::size_t header_size = 24;
// The MAP body is 12 bytes of nonce, 1 of protocol, 3 of zeros, 2 + 2 of ports and 16 of address:
// 36, so 60 with the header.
constexpr std::size_t map_size = header_size + 36;
constexpr std::size_t largest_message = 1100;

// High byte first: 5351 (0x14e7) goes out as 14 e7.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// ::ffff:a.b.c.d
void put_mapped(std::vector<std::uint8_t>& out, const ip::address_v4& address) {
  out.insert(out.end(), 10, 0);
  out.insert(out.end(), 2, 0xff);
  auto bytes = address.to_bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Does not check the range: the caller must know that at + 1 lies inside the datagram.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Widened before the shift, since a bare 16-bit value would be promoted to a signed int and its
  // top bit shifted into the sign.
  return (std::uint32_t{get16(bytes, at)} << 16) | get16(bytes, at + 2);
}

std::vector<std::uint8_t> header(std::uint8_t opcode, std::uint32_t lifetime,
                                 const ip::address_v4& client) {
  // Four bytes here, four of lifetime and sixteen of address make the 24 of header_size.
  std::vector<std::uint8_t> out{version, opcode, 0, 0};
  put32(out, lifetime);
  put_mapped(out, client);
  return out;
}

// The verdict on the common header: nullopt when the answer is for `opcode` and goes on to be
// read, else what it already says.
std::optional<PcpAnswer> read_header(std::span<const std::uint8_t> datagram, std::uint8_t opcode) {
  // A NAT-PMP server refuses the unknown version in its own format: version 0, a response
  // opcode, a 16-bit result.
  if (datagram.size() >= 4 && datagram[0] == 0 && (datagram[1] & response_bit) != 0) {
    PcpAnswer answer;
    answer.verdict = PcpVerdict::no_pcp;
    // Keeps the low byte of the 16-bit result, at offset 3.
    answer.result = static_cast<std::uint8_t>(get16(datagram, 2));
    return answer;
  }
  // The opcode must come back with the response bit set: 0x81 for MAP, 0x80 for ANNOUNCE. A
  // request echoed back lacks the bit and is not taken for an answer.
  if (datagram.size() < header_size || datagram.size() > largest_message ||
      datagram.size() % 4 != 0 || datagram[0] != version ||
      datagram[1] != (response_bit | opcode)) {
    // The default verdict is unrelated, so whoever is receiving goes on waiting.
    return PcpAnswer{};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> pcp_map_request(const PcpMapRequest& request) {
  auto out = header(opcode_map, request.lifetime, request.client);
  // From here the offsets are nonce 24, protocol 36, internal port 40, external port 42 and
  // address 44, the same that read_pcp_map_answer uses.
  out.insert(out.end(), request.nonce.begin(), request.nonce.end());
  out.push_back(protocol_udp);
  out.insert(out.end(), 3, 0);
  put16(out, request.internal_port);
  put16(out, request.suggested_port);
  put_mapped(out, ip::address_v4::any());  // an IPv4 address, none in particular
  return out;
}

std::vector<std::uint8_t> pcp_announce_request(const ip::address_v4& client) {
  return header(opcode_announce, 0, client);
}

PcpAnswer read_pcp_map_answer(std::span<const std::uint8_t> datagram,
                              const PcpMapRequest& request) {
  if (auto early = read_header(datagram, opcode_map)) return *early;
  // Needed before the nonce, protocol and port are read, so even an error answer must carry the
  // whole MAP body.
  if (datagram.size() < map_size) return {};
  auto nonce = datagram.subspan(header_size, request.nonce.size());
  // Checked before the result code, so an answer about another mapping can neither grant nor
  // refuse this one.
  if (!std::equal(nonce.begin(), nonce.end(), request.nonce.begin()) ||
      datagram[36] != protocol_udp || get16(datagram, 40) != request.internal_port) {
    return {};
  }
  PcpAnswer answer;
  answer.result = datagram[3];
  answer.lifetime = get32(datagram, 4);
  if (answer.result != 0) {
    answer.verdict = PcpVerdict::refused;
    return answer;
  }
  ip::address_v6::bytes_type external;
  std::copy_n(datagram.begin() + 44, external.size(), external.begin());
  ip::address_v6 mapped(external);
  // The port the gateway assigned, which may differ from the one suggested.
  std::uint16_t port = get16(datagram, 42);
  // Deleting (lifetime 0) grants nothing; a grant must be usable.
  if (request.lifetime != 0 && (!mapped.is_v4_mapped() || port == 0 || answer.lifetime == 0)) {
    answer.verdict = PcpVerdict::refused;
    return answer;
  }
  answer.verdict = PcpVerdict::granted;
  // An answer to a deletion may carry no IPv4 address; external then keeps its default, as
  // make_address_v4 would throw on an address that is not mapped.
  if (mapped.is_v4_mapped()) answer.external = {ip::make_address_v4(ip::v4_mapped, mapped), port};
  return answer;
}

PcpAnswer read_pcp_announce_answer(std::span<const std::uint8_t> datagram) {
  if (auto early = read_header(datagram, opcode_announce)) return *early;
  PcpAnswer answer;
  // read_header passed at least 24 bytes, so byte 3 is there.
  answer.verdict = datagram[3] == 0 ? PcpVerdict::granted : PcpVerdict::refused;
  answer.result = datagram[3];
  return answer;
}

std::string pcp_result_text(std::uint8_t result) {
  static constexpr const char* names[] = {"SUCCESS",
                                          "UNSUPP_VERSION",
                                          "NOT_AUTHORIZED",
                                          "MALFORMED_REQUEST",
                                          "UNSUPP_OPCODE",
                                          "UNSUPP_OPTION",
                                          "MALFORMED_OPTION",
                                          "NETWORK_FAILURE",
                                          "NO_RESOURCES",
                                          "UNSUPP_PROTOCOL",
                                          "USER_EX_QUOTA",
                                          "CANNOT_PROVIDE_EXTERNAL",
                                          "ADDRESS_MISMATCH",
                                          "EXCESSIVE_REMOTE_PEERS"};
  // The position in the table is the code: 2 gives NOT_AUTHORIZED, 13 is the last name, and 14
  // becomes "result 14".
  if (result < std::size(names)) return names[result];
  return "result " + std::to_string(result);
}

}  // namespace quenda::tunnel::portmap
