// The bridge protocol as the desktop speaks it: the frames a phone sends ("hello", "call"), the
// frames it gets back (welcome, result, event, channel), the close codes and the remote methods.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenda::bridge {

// The largest message either side sends, and the largest binary channel payload in one frame:
// 64 bytes under it, so a frame with its 4-byte channel number always fits.
inline constexpr std::size_t kMaxMessageBytes = 1'048'576;
inline constexpr std::size_t kMaxChannelPayload = 1'048'512;

// Deepest nesting of arrays and objects a phone's frame may have.
inline constexpr std::size_t kMaxFrameDepth = 128;

// Close codes of the bridge, with their reason texts.
inline constexpr std::uint16_t kCloseHandshake = 4400;         // the first message is no hello
inline constexpr std::uint16_t kCloseVersion = 4426;           // a hello of another version
inline constexpr std::uint16_t kCloseRevoked = 4401;           // the phone was revoked
inline constexpr std::string_view kHandshakeRefused = "Handshake recusado.";
inline constexpr std::string_view kDeviceRevoked = "Dispositivo revogado.";

// The protocol version this desktop speaks.
inline constexpr std::uint32_t kProtocolVersion = 1;

// {"type":"hello","version":…}; "token" and "client" are read and dropped.
struct Hello {
  std::uint32_t version = 0;
};

// {"type":"call","id":…,"cmd":…,"args":…}; "args" is an empty object when missing.
struct Call {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;
};

using Incoming = std::variant<Hello, Call>;

// One text message of a phone: a single JSON object (blanks around it allowed, nothing else after
// it, at most 128 levels deep, no object repeating a key) whose "type" — anywhere in the object —
// is "hello" or "call", with that variant's fields of the right kinds. Unknown keys are ignored.
// None for anything else.
std::optional<Incoming> parse_incoming(std::string_view text);

// The 20 methods a phone may call, byte for byte.
bool is_remote_method(std::string_view name);
// The 8 of them that change terminals and run one at a time in arrival order.
bool is_ordered_method(std::string_view name);

// A device or the desktop as the welcome names it.
struct NamedPeer {
  std::string id;
  std::string name;
};

struct WelcomeFrame {
  std::string_view auth;             // "device", "token" or "open"
  std::optional<NamedPeer> device;   // null without a device id
  std::optional<NamedPeer> desktop;  // null until the tunnel program named it
};

// Appends {"type":"welcome","version":1,"auth":…,"user":null,"device":…,"desktop":…,
// "capabilities":["pty"],"features":["terminal-mobile-v1"]} to `out`, compact, in that order.
void write_welcome(const WelcomeFrame& frame, std::string& out);

// The answer of one call: its value, or the error text the phone shows, already translated.
struct RemoteFailure {
  std::string text;
};
using RemoteOutcome = std::variant<nlohmann::json, RemoteFailure>;

// {"id","ok":true,"type":"result","value"} or {"error","id","ok":false,"type":"result"}, compact,
// the keys of every object in ascending byte order.
std::string result_frame(std::uint64_t id, const RemoteOutcome& outcome);

// {"type":"event","name":<name>,"payload":<payload>}; the name goes between the quotes as it is
// and the payload, JSON text, unchanged.
std::string event_frame(std::string_view name, std::string_view payload);

// {"type":"channel","channel":<number>,"message":<message>}, the message JSON text unchanged.
std::string channel_frame(std::uint32_t channel, std::string_view message);

// The channel frame telling the phone a channel was dropped because it fell behind.
std::string lag_notice(std::uint32_t channel);

// Raw terminal bytes as binary frames: the channel number in 4 bytes, big-endian, then at most
// kMaxChannelPayload bytes each, in order. No frame for no bytes.
std::vector<std::string> channel_binary_frames(std::uint32_t channel, std::span<const std::uint8_t> bytes);

}  // namespace quenda::bridge
