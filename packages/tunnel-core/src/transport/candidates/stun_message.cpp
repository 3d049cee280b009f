/*
 * Builds STUN Binding Requests and reads the reflexive address out of Binding Success answers.
 * Both directions share the constants and the big-endian helpers, and nothing is kept between
 * calls. parse_binding_answer() walks the attributes, has read_address() decode those that hold an
 * address, and gives nothing for a datagram it cannot use.
 */
#include "transport/candidates/stun_message.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

namespace quenda::tunnel::candidates {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint32_t magic_cookie = 0x2112A442;
constexpr std::uint32_t fingerprint_xor = 0x5354554E;
constexpr std::uint16_t binding_request_type = 0x0001;
constexpr std::uint16_t binding_success_type = 0x0101;
constexpr std::uint16_t mapped_address = 0x0001;
constexpr std::uint16_t xor_mapped_address = 0x0020;
constexpr std::uint16_t xor_mapped_address_old = 0x8020;
constexpr std::uint16_t software = 0x8022;
constexpr std::uint16_t fingerprint = 0x8028;
constexpr std::string_view software_name = "Quenda/1";

// The request is written at fixed offsets: an 8-byte name needs no padding and puts the
// fingerprint at 32.
static_assert(software_name.size() == 8);

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
  put16(at, static_cast<std::uint16_t>(value >> 16));
  put16(at + 2, static_cast<std::uint16_t>(value));
}

std::uint16_t get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t get32(const std::uint8_t* at) {
  return (static_cast<std::uint32_t>(get16(at)) << 16) | get16(at + 2);
}

// The value of an address attribute; with `id`, its XOR form (RFC 5389 section 15.2).
std::optional<transport::Address> read_address(std::span<const std::uint8_t> value,
                                               const TransactionId* id) {
  if (value.size() < 4) return std::nullopt;
  std::uint8_t family = value[1];
  std::uint16_t port = get16(value.data() + 2);
  // The cookie followed by the transaction identifier. An IPv4 address is masked with the cookie
  // alone, an IPv6 address with all 16 bytes.
  std::array<std::uint8_t, 16> mask{};
  put32(mask.data(), magic_cookie);
  if (id != nullptr) {
    std::memcpy(mask.data() + 4, id->data(), id->size());
    // The port is masked with the cookie's upper half: 0x2C84 on the wire gives 0x0D96, port 3478.
    port ^= static_cast<std::uint16_t>(magic_cookie >> 16);
  }
  if (family == 0x01 && value.size() >= 8) {
    ip::address_v4::bytes_type bytes;
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (id != nullptr ? mask[i] : 0));
    }
    return transport::Address{ip::address_v4(bytes), port};
  }
  if (family == 0x02 && value.size() >= 20) {
    ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i) {
      bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (id != nullptr ? mask[i] : 0));
    }
    return transport::unmapped({ip::address_v6(bytes), port});
  }
  // An unknown family, or a value too short for its family, ends here.
  return std::nullopt;
}

}  // namespace

std::array<std::uint8_t, binding_request_size> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, binding_request_size> out{};
  put16(out.data(), binding_request_type);
  // Counts the attributes only, not the 20-byte header: 4 + 8 for the software name and 4 + 4 for
  // the fingerprint.
  put16(out.data() + 2, 20);
  put32(out.data() + 4, magic_cookie);
  std::memcpy(out.data() + 8, id.data(), id.size());
  put16(out.data() + 20, software);
  put16(out.data() + 22, 8);
  std::memcpy(out.data() + 24, software_name.data(), software_name.size());
  put16(out.data() + 32, fingerprint);
  put16(out.data() + 34, 4);
  // The checksum covers the 32 bytes before the fingerprint attribute, so the length field must
  // already include that attribute.
  auto crc = ::crc32(0L, out.data(), 32);
  put32(out.data() + 36, static_cast<std::uint32_t>(crc) ^ fingerprint_xor);
  return out;
}

std::optional<BindingAnswer> parse_binding_answer(std::span<const std::uint8_t> datagram) {
  // The size is tested first because the reads after it need the full header. STUN messages have
  // the top two bits clear, so a first byte of 64 or more is something else.
  if (datagram.size() < 20 || datagram[0] >= 64 || get32(datagram.data() + 4) != magic_cookie) {
    return std::nullopt;
  }
  if (get16(datagram.data()) != binding_success_type) return std::nullopt;
  std::size_t length = get16(datagram.data() + 2);
  // Bytes beyond the stated length are tolerated; subspan() leaves them out.
  if (20 + length > datagram.size()) return std::nullopt;
  BindingAnswer answer;
  std::memcpy(answer.id.data(), datagram.data() + 8, answer.id.size());
  std::optional<transport::Address> xored;
  std::optional<transport::Address> plain;
  auto attributes = datagram.subspan(20, length);
  for (std::size_t at = 0; at + 4 <= attributes.size();) {
    std::uint16_t type = get16(attributes.data() + at);
    std::size_t size = get16(attributes.data() + at + 2);
    if (at + 4 + size > attributes.size()) return std::nullopt;  // an attribute cut short
    auto value = attributes.subspan(at + 4, size);
    // The first readable value wins; an unreadable one leaves xored empty, so a later attribute
    // can still fill it.
    if ((type == xor_mapped_address || type == xor_mapped_address_old) && !xored) {
      xored = read_address(value, &answer.id);
    } else if (type == mapped_address && !plain) {
      plain = read_address(value, nullptr);
    }
    // Values are padded to a multiple of 4: a size of 5 advances by 4 + 8 = 12. If the last
    // padding is absent, at passes the end and the loop stops.
    at += 4 + ((size + 3) & ~std::size_t{3});
  }
  // The XOR form is preferred because some NATs rewrite addresses they recognise in the payload,
  // which can spoil the plain form.
  if (xored) {
    answer.mapped = *xored;
  } else if (plain) {
    answer.mapped = *plain;
  } else {
    return std::nullopt;
  }
  return answer;
}

}  // namespace quenda::tunnel::candidates
