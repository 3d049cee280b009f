// The two STUN messages the collector's STUN client speaks (RFC 5389): the Binding Request it
// sends and the Binding Success Response it reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/address.h"

namespace quenda::tunnel::candidates {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::size_t binding_request_size = 40;

// A Binding Request with SOFTWARE and FINGERPRINT, every field big-endian.
std::array<std::uint8_t, binding_request_size> binding_request(const TransactionId& id);

struct BindingAnswer {
  TransactionId id{};
  transport::Address mapped;  // unmapped: an IPv4 address is always in IPv4 form
};

// The transaction id and reflexive address of a Binding Success Response: XOR-MAPPED-ADDRESS
// (0x0020, or the older 0x8020), else MAPPED-ADDRESS. nullopt for anything else, including a
// datagram whose first eight bytes already say it is no STUN message.
std::optional<BindingAnswer> parse_binding_answer(std::span<const std::uint8_t> datagram);

}  // namespace quenda::tunnel::candidates
