/*
 * Turns a pairing payload into its code text and back. encode validates the payload, writes it as
 * JSON in a fixed key order and puts code_prefix before the base64url form; decode undoes those
 * steps in reverse and refuses missing, unknown or mistyped fields. Both end up in the same
 * validate, so the two directions hold a payload to one set of rules. The valid_ functions answer
 * with a bool, while validate, encode and decode report a refusal by throwing PairingError. No
 * state is kept between calls.
 */
#include "pairing/code.h"

#include <arpa/inet.h>
#include <nettle/sha3.h>

#include <array>
#include <charconv>
#include <set>

#include "identity/identity.h"

namespace quenda::tunnel::pairing {

namespace {

using identity::canonical_base64url;
using identity::encoded_id;

const char* const invalid_desktop = "A identidade do computador no código é inválida.";
const char* const invalid_session = "A sessão do código de pareamento é inválida.";
const char* const invalid_code = "O código de pareamento é inválido.";

// Builds the error for every refusal except a wrong version, which has its own code. The message
// is for people; the cause tells apart the many failures that share invalid_code.
PairingError invalid(const char* message, std::string cause = {}) {
  return PairingError("payload_invalid", message, std::move(cause));
}

// A decimal port from 1 to 65535 written without sign or leading zeros.
bool canonical_port(std::string_view text) {
  // At most five digits means the value cannot pass 99999, so the parse cannot overflow and the
  // range test below settles the rest: "65535" passes, "65536" does not.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses text with digits followed by something else, such as "80a", where
  // from_chars alone reports success after "80".
  return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

// The bytes are in network order, as inet_pton writes them, so bytes[0] is the leftmost part of
// the address.
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

// The address part of "1.2.3.4:port" or "[v6]:port", when it is written the canonical way.
std::optional<Address> canonical_address(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !canonical_port(text.substr(colon + 1))) {
    return std::nullopt;
  }
  std::string host(text.substr(0, colon));
  Address address;
  char shown[INET6_ADDRSTRLEN];
  // An IPv6 host without brackets falls to the IPv4 branch and fails there, so "::1:80" is
  // refused.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    address.v6 = true;
    if (::inet_pton(AF_INET6, host.c_str(), address.bytes.data()) != 1) return std::nullopt;
    if (::inet_ntop(AF_INET6, address.bytes.data(), shown, sizeof shown) == nullptr) {
      return std::nullopt;
    }
  } else {
    if (::inet_pton(AF_INET, host.c_str(), address.bytes.data()) != 1) return std::nullopt;
    if (::inet_ntop(AF_INET, address.bytes.data(), shown, sizeof shown) == nullptr) {
      return std::nullopt;
    }
  }
  // Writing the parsed address back and comparing gives each address a single accepted spelling:
  // "[::1]:80" passes, but "[0:0::1]:80" is written back as "::1" and is refused. It also catches
  // a NUL inside the host, where inet_pton would have stopped reading.
  if (host != shown) return std::nullopt;
  return address;
}

// Compares the leading bits a byte at a time, with a partial mask for the last one. For {172, 16}
// and 12 bits the second mask is 0xf0, so 172.16 to 172.31 match. The list must hold a byte for
// every 8 bits begun, or the iterator runs past its end.
bool in_prefix(const Address& address, std::initializer_list<std::uint8_t> prefix, int bits) {
  auto it = prefix.begin();
  for (int i = 0; bits > 0; ++i, ++it, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address.bytes[i] & mask) != (*it & mask)) return false;
  }
  return true;
}

// For IPv6 the seven bits of 0xfc cover both fc and fd as first byte, the unique local addresses.
bool private_address(const Address& a) {
  if (a.v6) return in_prefix(a, {0xfc}, 7);
  return in_prefix(a, {10}, 8) || in_prefix(a, {172, 16}, 12) || in_prefix(a, {192, 168}, 16);
}

bool loopback(const Address& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == one;
}

bool unspecified(const Address& a) {
  // An IPv4 address fills four bytes only, so the other twelve are left out of the test.
  std::size_t size = a.v6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

// Addresses refused for every candidate type: unspecified, multicast and link-local. An
// IPv4-mapped IPv6 address is refused too, because it would be a second spelling of an IPv4
// address and would escape the IPv4 range tests.
bool never_valid(const Address& a) {
  if (unspecified(a)) return true;
  if (a.v6) {
    return in_prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) ||  // IPv4-mapped
           in_prefix(a, {0xff}, 8) || in_prefix(a, {0xfe, 0x80}, 10);
  }
  return in_prefix(a, {224}, 4) || in_prefix(a, {169, 254}, 16);
}

// Relies on never_valid having run first: multicast and link-local addresses are not tested again
// here. Broadcast is, because 255 lies outside the 224 to 239 range that never_valid refuses.
bool public_address(const Address& a) {
  if (loopback(a) || private_address(a)) return false;
  if (!a.v6 && a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255) {
    return false;
  }
  return true;
}

// The checksum of a version-3 onion address is the first two bytes of SHA3-256 over the label, the
// public key and the version byte, in that order. The label goes in without a terminating NUL.
std::array<std::uint8_t, 2> onion_checksum(std::span<const std::uint8_t> key) {
  constexpr std::string_view label = ".onion checksum";
  constexpr std::uint8_t version = 3;
  sha3_256_ctx context;
  sha3_256_init(&context);
  sha3_256_update(&context, label.size(), reinterpret_cast<const std::uint8_t*>(label.data()));
  sha3_256_update(&context, key.size(), key.data());
  sha3_256_update(&context, 1, &version);
  std::array<std::uint8_t, SHA3_256_DIGEST_SIZE> digest{};
  sha3_256_digest(&context, digest.size(), digest.data());
  return {digest[0], digest[1]};
}

// The version is tested first, so that a payload of another version asks for an app update instead
// of being called invalid over some other field.
void validate(const Payload& payload) {
  if (payload.v != 2) {
    throw PairingError("payload_version", "Atualize o Quenda neste celular para usar este código.");
  }
  if (!valid_desktop(payload.d)) throw invalid(invalid_desktop);
  if (payload.o.empty()) {
    throw invalid("O código de pareamento não traz o endereço de reserva do computador.");
  }
  if (!valid_onion(payload.o)) {
    throw invalid("O endereço de reserva do computador no código é inválido.");
  }
  if (payload.c.size() > candidate_limit) {
    throw invalid("O código de pareamento traz endereços diretos demais.");
  }
  // The views point into the payload, which outlives the set. Addresses are compared without their
  // type, so the same address given as both "lan" and "stun" is refused; canonical spelling makes
  // comparing the text enough.
  std::set<std::string_view> seen;
  for (const auto& candidate : payload.c) {
    if (!valid_candidate(candidate.t, candidate.a) || !seen.insert(candidate.a).second) {
      throw invalid("Um endereço direto do computador no código é inválido.");
    }
  }
  // The expiry only has to be positive. It is not compared with the clock, so an expired code
  // still encodes and decodes.
  if (!canonical_base64url(payload.s, 32) || !encoded_id(payload.pid, "p_", 8) || payload.e <= 0) {
    throw invalid(invalid_session);
  }
}

// ordered_json keeps the keys in the order written here, which fixes the bytes of the code; a
// plain json object would sort them.
nlohmann::ordered_json payload_json(const Payload& payload) {
  // Starting from an explicit array makes a payload without candidates give an empty list rather
  // than null, which decode would refuse as "not a list".
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const auto& candidate : payload.c) {
    candidates.push_back({{"t", candidate.t}, {"a", candidate.a}});
  }
  return {
      {"v", payload.v},    {"d", {{"id", payload.d.id}, {"n", payload.d.n}, {"k", payload.d.k}}},
      {"o", payload.o},    {"c", std::move(candidates)},
      {"s", payload.s},    {"e", payload.e},
      {"pid", payload.pid}};
}

// The members of `object`, refusing any key outside `known`.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) throw invalid(invalid_code, std::string("missing ") + key);
  // The reference points into the object, so the object must outlive its use.
  return *found;
}

void only_keys(const nlohmann::json& object, std::initializer_list<std::string_view> known) {
  // This type check comes before the lookups, so a list or a number in place of an object is
  // reported as such and not as a missing field.
  if (!object.is_object()) throw invalid(invalid_code, "not an object");
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw invalid(invalid_code, "unknown field " + key);
    }
  }
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const auto& value = member(object, key);
  if (!value.is_string()) throw invalid(invalid_code, std::string(key) + " is not a text");
  return value.get<std::string>();
}

// A number with a fraction part, even 2.0, is refused. So is an unsigned value above INT64_MAX,
// because the conversion would wrap: 9223372036854775808 would turn negative.
std::int64_t integer_member(const nlohmann::json& object, const char* key) {
  const auto& value = member(object, key);
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
    throw invalid(invalid_code, std::string(key) + " is not an integer");
  }
  return value.get<std::int64_t>();
}

}  // namespace

// Decodes the UTF-8 by hand, counting code points rather than bytes, so "é" uses one of the limit
// although it takes two bytes.
bool valid_name(std::string_view text, std::size_t limit) {
  if (text.empty()) return false;
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xe  ? 3
                         : (byte >> 3) == 0x1e ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Drops the length bits of the first byte. For "é", bytes C3 A9, the mask is 0x1f and leaves
    // 3; the next byte adds 0x29, giving 3 * 64 + 41 = 233, which is U+00E9.
    std::uint32_t point = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    // The least code point that needs each length. A longer spelling than needed is refused: C0 AF
    // decodes to 0x2f, below the 0x80 that two bytes require. Surrogates are not valid in UTF-8
    // either.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    if (point < 32 || point == 127) return false;
    if (++points > limit) return false;
    i += length;
  }
  return true;
}

bool valid_desktop(const Desktop& desktop) {
  if (!encoded_id(desktop.id, "d_", 16) || !valid_name(desktop.n, 48)) return false;
  try {
    auto key = identity::parse_public_key(desktop.k);
    // The id has to be the one derived from the key, so neither can be swapped without the other.
    return identity::derive_id(identity::Role::desktop, key) == desktop.id;
  } catch (const identity::IdentityError&) {
    return false;
  }
}

bool valid_candidate(std::string_view type, std::string_view text) {
  auto address = canonical_address(text);
  if (!address || never_valid(*address)) return false;
  if (type == "lan") {
    return private_address(*address) || loopback(*address) ||
           (!address->v6 && in_prefix(*address, {100, 64}, 10));
  }
  if (type == "ipv6") return address->v6 && public_address(*address);
  if (type == "mapped" || type == "stun") return public_address(*address);
  return false;
}

bool valid_onion(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || !canonical_port(address.substr(colon + 1))) return false;
  std::string_view host = address.substr(0, colon);
  constexpr std::string_view suffix = ".onion";
  // The exact length is settled before the first 56 characters are read; 56 base32 characters of 5
  // bits make the 35 bytes expected below.
  if (host.size() != 56 + suffix.size() || !host.ends_with(suffix)) return false;
  std::string upper;
  for (char c : host.substr(0, 56)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
    // Upper case is the standard base32 alphabet; the address itself has to be lower case, so each
    // letter is converted only after that check.
    upper += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  auto bytes = identity::decode_base32(upper);
  // The 35 bytes are the 32-byte key, the two checksum bytes and the version byte, which must be
  // 3.
  if (!bytes || bytes->size() != 35 || (*bytes)[34] != 3) return false;
  auto checksum = onion_checksum(std::span(bytes->data(), 32));
  return (*bytes)[32] == checksum[0] && (*bytes)[33] == checksum[1];
}

std::string encode(Payload payload) {
  validate(payload);
  std::string json;
  try {
    json = identity::html_safe_json(payload_json(payload), -1);
  } catch (const std::exception& error) {
    throw invalid("Não foi possível codificar o pareamento.", error.what());
  }
  // The limit applies to the JSON after escaping. At 700 bytes the base64url text takes 934
  // characters, and the prefix of 8 brings the code to 942.
  if (json.size() > payload_limit) {
    throw invalid("O código de pareamento excede o tamanho permitido.",
                  std::string(too_long_cause));
  }
  return std::string(code_prefix) +
         identity::base64url(
             std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

Payload decode(std::string_view code) {
  if (!code.starts_with(code_prefix)) throw invalid(invalid_code, "missing prefix");
  auto bytes = identity::decode_base64url(code.substr(code_prefix.size()));
  if (!bytes) throw invalid(invalid_code, "not base64url");
  // Checked before parsing, so the parser gets at most payload_limit bytes.
  if (bytes->size() > payload_limit) {
    throw invalid("O código de pareamento excede o tamanho permitido.",
                  std::string(too_long_cause));
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes->begin(), bytes->end());
  } catch (const nlohmann::json::exception& error) {
    throw invalid(invalid_code, error.what());
  }
  only_keys(value, {"v", "d", "o", "c", "s", "e", "pid"});
  Payload payload;
  // Clamping before the cast keeps a large version from wrapping into a valid one: 4294967298
  // would become 2 as a 32-bit int, but is clamped to 1000 and then refused by validate.
  payload.v = static_cast<int>(std::clamp<std::int64_t>(integer_member(value, "v"), -1, 1000));
  const auto& desktop = member(value, "d");
  only_keys(desktop, {"id", "n", "k"});
  payload.d = {text_member(desktop, "id"), text_member(desktop, "n"), text_member(desktop, "k")};
  payload.o = text_member(value, "o");
  const auto& candidates = member(value, "c");
  if (!candidates.is_array()) throw invalid(invalid_code, "c is not a list");
  for (const auto& candidate : candidates) {
    only_keys(candidate, {"t", "a"});
    payload.c.push_back({text_member(candidate, "t"), text_member(candidate, "a")});
  }
  payload.s = text_member(value, "s");
  payload.e = integer_member(value, "e");
  payload.pid = text_member(value, "pid");
  // Up to here only the presence and types of the fields are known; their contents are judged
  // here.
  validate(payload);
  return payload;
}

}  // namespace quenda::tunnel::pairing
