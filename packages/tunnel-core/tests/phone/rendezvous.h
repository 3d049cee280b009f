// The phone's side of the rendezvous channel as the simulator speaks it, written from the wire
// format alone: on a 'C' stream, frames of a 4-byte big-endian length and one JSON message
// {"type", "seq", <body>}. It numbers its own frames, checks that the desktop numbers its frames
// 1, 2, 3 ... and answers the desktop's pings; it can also send any raw frame, so a test can
// break the protocol on purpose.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "phone/phone.h"

namespace quenda::tunnel::testing::phone {

using Json = nlohmann::ordered_json;

class Rendezvous {
 public:
  // Opens the control stream on `phone`; `key` is the phone's key text for its hello.
  Rendezvous(Phone& phone, std::string key);

  // {"proto": 1, "role": "phone", "key": the phone's key} as the next frame.
  void hello();
  // A message of `type` with the next sequence number and `body` under the type's body key
  // (none for "ping"); its sequence number.
  std::uint64_t send(const std::string& type, Json body = nullptr);
  // `message` as it is, in one frame; the sequence numbering is left alone.
  void send_raw(const Json& message);
  // Bytes as they are, header included.
  void send_bytes(const std::string& bytes);

  // The desktop's next message within `limit`, pings answered and passed over when
  // `answer_pings`; nullopt when the stream ended or nothing came. Throws std::runtime_error for
  // a frame that is not one JSON object or a sequence number out of order.
  std::optional<Json> next(std::chrono::milliseconds limit = 10s);
  // The next message of `type`, passing over the others; nullopt as next().
  std::optional<Json> expect(const std::string& type, std::chrono::milliseconds limit = 10s);
  // Whether the desktop ended the stream within `limit` (whatever it still sent is dropped).
  bool wait_end(std::chrono::milliseconds limit = 10s);

  std::int64_t stream() const { return stream_; }
  // The sequence number the phone's next frame gets.
  std::uint64_t next_seq() const { return seq_ + 1; }

  bool answer_pings = true;

 private:
  std::optional<std::string> read_frame(std::chrono::steady_clock::time_point deadline);

  Phone& phone_;
  std::string key_;
  std::int64_t stream_;
  std::uint64_t seq_ = 0;          // the last the phone sent
  std::uint64_t desktop_seq_ = 0;  // the last the desktop sent
  std::string pending_;
  bool ended_ = false;
};

// The body key of a message type: "punch_request" → "punchRequest".
std::string body_key(const std::string& type);

}  // namespace quenda::tunnel::testing::phone
