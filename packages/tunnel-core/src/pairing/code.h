// The pairing code: what the desktop shows as a QR code so that a phone learns who the desktop
// is, where to reach it and the one-time secret that proves the person saw the code. Its format
// is what the phone app reads, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/error.h"

namespace quenda::tunnel::pairing {

inline constexpr std::string_view code_prefix = "QUENDA2.";
inline constexpr std::size_t payload_limit = 700;  // bytes of JSON; the code is at most 942
inline constexpr std::size_t candidate_limit = 6;

// The desktop as phones see it.
struct Desktop {
  std::string id;  // "d_" and 22 characters
  std::string n;   // display name
  std::string k;   // public key text
  bool operator==(const Desktop&) const = default;
};

// One address at which the phone may reach the desktop directly.
struct Candidate {
  std::string t;  // "lan", "ipv6", "mapped" or "stun"
  std::string a;  // canonical IP address and UDP port
  bool operator==(const Candidate&) const = default;
};

struct Payload {
  int v = 2;
  Desktop d;
  std::string o;  // onion address with port
  std::vector<Candidate> c;
  std::string s;       // the session secret, 32 bytes as unpadded base64url
  std::int64_t e = 0;  // expiry, whole seconds since the Unix epoch
  std::string pid;     // "p_" and 8 bytes as unpadded base64url
  bool operator==(const Payload&) const = default;
};

// Not empty, UTF-8, at most `limit` code points, no code point below 32 and no DEL.
bool valid_name(std::string_view text, std::size_t limit);

bool valid_desktop(const Desktop& desktop);
bool valid_candidate(std::string_view type, std::string_view address);
// A version-3 onion address with a port: 56 lower-case base32 characters, ".onion", ":" and a
// decimal port from 1 to 65535, with a correct checksum and version byte.
bool valid_onion(std::string_view address);

// Validates the payload and gives its code text; PairingError "payload_version" or
// "payload_invalid" with the message that says what is wrong.
std::string encode(Payload payload);

// Reads a code text as the phone does: the prefix, the base64url text, strict JSON (no unknown
// key, no trailing data, at most 700 bytes) and the same validation as encode.
Payload decode(std::string_view code);

// The cause of the code that would not fit in a QR code.
inline constexpr std::string_view too_long_cause = "pairing payload exceeds the QR size limit";

}  // namespace quenda::tunnel::pairing
