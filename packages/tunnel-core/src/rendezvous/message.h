// The rendezvous protocol's wire format: the control channel between the desktop and one paired
// phone. A frame is a 4-byte big-endian length (1 to 16384) and that many bytes of one JSON
// message object. This header holds the message record, its strict decoding, the validation
// both ends apply, the rule of which role sends which type, and the protocol's error kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/code.h"
#include "transport/candidates/card.h"

namespace quenda::tunnel::rendezvous {

inline constexpr std::size_t frame_limit = 16384;
inline constexpr std::size_t list_limit = 16;
inline constexpr int protocol_version = 1;

enum class Kind {
  frame_invalid,
  frame_too_large,
  protocol_violation,
  frame_repeated,
  peer_mismatch,
  version_unsupported,
  peer_silent,
};

// The kind's own text ("rendezvous frame is invalid", ...).
std::string_view kind_text(Kind kind);

// A failure of the protocol: what() is the kind's text, ": " and the detail.
class Error : public std::runtime_error {
 public:
  Error(Kind kind, const std::string& detail)
      : std::runtime_error(std::string(kind_text(kind)) + ": " + detail), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

enum class Role { phone, desktop };
std::string_view role_name(Role role);

struct Hello {
  std::int64_t proto = protocol_version;
  std::string role;  // "phone" or "desktop"
  std::string key;   // base64url, 43 characters
  bool operator==(const Hello&) const = default;
};

struct CandidateList {
  std::int64_t ttl_ms = 0;
  std::optional<std::vector<pairing::Candidate>> list;  // unset: missing or null
  bool operator==(const CandidateList&) const = default;
};

struct PunchRequest {
  std::uint64_t candidates = 0;
  bool operator==(const PunchRequest&) const = default;
};

struct PunchAck {
  std::uint64_t request = 0;
  bool accepted = false;
  std::string reason;
  bool operator==(const PunchAck&) const = default;
};

struct PathReport {
  std::string path;  // "direct" or "tor"
  std::string address;
  std::int64_t rtt_ms = 0;
  std::string reason;
  bool operator==(const PathReport&) const = default;
};

struct Pong {
  std::uint64_t ping = 0;
  bool operator==(const Pong&) const = default;
};

struct Message {
  std::string type;
  std::uint64_t seq = 0;
  std::optional<Hello> hello;
  std::optional<CandidateList> candidates;
  std::optional<PunchRequest> punch_request;
  std::optional<PunchAck> punch_ack;
  std::optional<candidates::Card> reach_update;
  std::optional<PathReport> path_report;
  std::optional<Pong> pong;
  bool operator==(const Message&) const = default;
};

// Throws Error(frame_invalid) for the first rule the message breaks.
void validate_message(const Message& message);

// The message's JSON bytes, keys in the protocol's order; validated first. Error(frame_invalid)
// or Error(frame_too_large) "<type> payload has <n> bytes".
std::string encode_message(const Message& message);

// One message from a frame's payload: strict JSON (unknown or repeated keys refused, nothing
// but white space after the object), then validated. Throws Error(frame_invalid).
Message decode_message(std::string_view payload);

// The check before a message is queued: encoded with the largest sequence number, so that no
// number can make it too large later. Throws what encode_message throws.
void check_sendable(Message message);

// Whether `role` may send messages of `type` (the types reserved for the other role are not).
bool may_send(Role role, std::string_view type);

// A duration in milliseconds as hours, minutes and seconds with unit letters: 1s, 10m0s, 1.5s,
// 250ms.
std::string duration_text(std::int64_t ms);

// The frame for a payload: its 4-byte big-endian length, then the payload.
std::string frame_bytes(std::string_view payload);

// The payload length a frame header announces; Error(frame_invalid) "empty frame" for 0 and
// Error(frame_too_large) "header announces <n> bytes" above 16384.
std::size_t frame_length(std::span<const std::uint8_t, 4> header);

}  // namespace quenda::tunnel::rendezvous
