// A terminal of the desktop side driven as the phone page drives one: over a phone's WebSocket to
// the bridge, pty_spawn puts a shell on a channel, pty_write types into it, output arrives as
// binary frames that start with the channel's 4-byte number and is acknowledged with pty_ack,
// pty_kill ends it. The WebSocket is the bridge tests' phone simulator on loopback, or any other
// road to the same bridge (bench/edge goes through the tunnel's edge over QUIC).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../pty/stream_scan.h"

namespace bench::bridge {

// How long a phone waits for an answer or for more output before it calls the run failed.
inline constexpr std::chrono::seconds kPatience{120};
// The phone page acknowledges what it has written to its terminal once this much is pending.
inline constexpr std::uint64_t kAckAt = 32 * 1024;

// One message of a phone's WebSocket.
struct LinkMessage {
  enum class Kind {
    text,
    binary,
    ended,  // a close frame or the end of the connection: `data` says how
  };
  Kind kind = Kind::ended;
  std::string data;
};

// A phone's WebSocket to the bridge, its hello already answered.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  // Throws std::runtime_error when the message cannot go out.
  virtual void send_text(std::string_view text) = 0;
  // The next text or binary message, or the end; none after `patience`.
  virtual std::optional<LinkMessage> next(std::chrono::milliseconds patience) = 0;
  // Closes the WebSocket as a phone that leaves does, waiting a moment for the bridge's answer.
  virtual void close() = 0;
};

// The servers of the desktop side a loopback phone can reach.
enum class Server {
  bridge,  // the real bridge, admitted by the bearer secret, after its hello
  plain,   // the plain Beast peer, which has no admission and no hello
};

// The bridge tests' phone simulator on 127.0.0.1:`port`. The bridge serves 8 connections at a
// time, and one a phone has just closed may hold its place a moment longer, so a refused phone
// tries again for a while before this throws.
std::unique_ptr<PhoneLink> loopback_phone(std::uint16_t port, Server server);

class PhoneTerminal {
 public:
  // Spawns the shell; throws std::runtime_error when the bridge does not.
  explicit PhoneTerminal(std::unique_ptr<PhoneLink> link);
  // Kills the shell and closes the link.
  ~PhoneTerminal();
  PhoneTerminal(const PhoneTerminal&) = delete;
  PhoneTerminal& operator=(const PhoneTerminal&) = delete;

  void type(const std::string& text);

  // The next output bytes on the channel, acknowledged as the page would; text frames (the
  // results of the calls in between) are skipped. Throws when the connection ended or nothing
  // came within kPatience. The bytes stay valid until the next call.
  std::span<const std::uint8_t> next_output();

  // Output into `scan` until its closing mark.
  void read_into(StreamScan& scan);

  // Hands the terminal to `cat` without line buffering, so that every byte typed comes back at
  // once as the terminal's own echo; returns once the shell has done so.
  void hand_to_cat();
  // Types `key` and waits for its echo after hand_to_cat; the milliseconds it took.
  double echo_ms(char key);

 private:
  // Sends a call frame; its id.
  std::uint64_t send_call(std::string_view cmd, const nlohmann::json& args);
  // The result frame of call `id`, or none when the connection ended or `patience` passed first;
  // the text frames before it are dropped, the output waits for next_output.
  std::optional<nlohmann::json> result(std::uint64_t id, std::chrono::milliseconds patience);

  std::unique_ptr<PhoneLink> link_;
  std::uint32_t id_ = 0;
  std::uint64_t next_call_ = 1;
  std::uint64_t pending_ = 0;
  std::deque<LinkMessage> early_;  // output that came before a call's result
  LinkMessage message_;
};

struct Latencies {
  double p50_ms = 0;
  double p99_ms = 0;
  std::string error;
};

Latencies percentiles(std::vector<double> samples);

}  // namespace bench::bridge
