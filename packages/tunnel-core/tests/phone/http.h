// HTTP/1.1 and WebSocket framing over the phone simulator's QUIC streams: what a phone's page
// and its WebSocket client write and read, parsed with Beast's HTTP parser and a frame codec of
// the tests' own (RFC 6455: the phone masks its frames, the bridge does not).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "phone/phone.h"

namespace quenda::tunnel::testing::phone {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string rest;  // bytes received after the reply (a WebSocket's first frames)
  // The first value of `name` (any letter case); "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// Where read_reply reads: up to `most` bytes within `limit` ("" when none came), and whether the
// stream has ended (after its last bytes were read).
struct ByteSource {
  std::function<std::string(std::size_t most, std::chrono::milliseconds limit)> read_some;
  std::function<bool()> ended;
};

// Reads one reply from `source`; nullopt when the stream ends or breaks first. A reply to HEAD
// has no body whatever its length says.
std::optional<Reply> read_reply(const ByteSource& source, bool head = false,
                                std::chrono::milliseconds limit = 20s);

// Reads one reply from the stream; nullopt when the stream ends or breaks first. A reply to HEAD
// has no body whatever its length says.
std::optional<Reply> read_reply(Phone& phone, std::int64_t stream, bool head = false,
                                std::chrono::milliseconds limit = 20s);

// Writes a request and reads its reply on one stream.
std::optional<Reply> exchange(Phone& phone, std::int64_t stream, const std::string& request,
                              bool head = false, std::chrono::milliseconds limit = 20s);

// A request text: the method, target, the headers given and, with a body, its length.
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

// One WebSocket frame.
struct Frame {
  std::uint8_t opcode = 2;  // binary
  bool fin = true;
  std::string payload;
};

// The bytes of a frame, masked with a fresh key when `masked`.
std::string encode_frame(const Frame& frame, bool masked);

// Cuts complete frames off the front of `bytes`; masked payloads are unmasked.
std::vector<Frame> take_frames(std::string& bytes);

// A WebSocket's payload bytes as the phone reads them: frames of `stream` (after `pending`, the
// bytes that came with the 101) until `count` payload bytes have arrived, the stream ends or
// `limit` passes.
std::string read_payload(Phone& phone, std::int64_t stream, std::string& pending, std::size_t count,
                         std::chrono::milliseconds limit = 30s);

// `bytes` sent as masked binary frames of 64 KiB over the WebSocket on `stream`, and what the
// far end echoed back, read while sending (frames taken as read_payload takes them).
std::string echo_through(Phone& phone, std::int64_t stream, std::string& pending,
                         const std::string& bytes, std::chrono::milliseconds limit = 60s);

}  // namespace quenda::tunnel::testing::phone
