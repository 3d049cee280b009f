// The phone simulator: a WebSocket client of our own, written against the bridge's wire format,
// that plays a paired phone (or the tunnel's edge speaking for one) against a real bridge on a
// loopback port. Tests and benchmarks drive the bridge only through it and through raw sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenda::testing {

using namespace std::chrono_literals;

// What the phone got from the bridge.
struct PhoneMessage {
  enum class Kind {
    text,    // a text message
    binary,  // a binary message
    closed,  // a close frame: `code` (0 for one without a payload) and `data`, its reason
    ended,   // the socket ended without a close frame: `data` says how
  };
  Kind kind = Kind::ended;
  std::string data;
  std::uint16_t code = 0;
};

struct PhoneOptions {
  std::string target = "/pty";
  // Extra header lines of the upgrade request, as the edge or a browser would send them.
  std::vector<std::pair<std::string, std::string>> headers;
};

class Phone {
 public:
  // Connects to 127.0.0.1:`port` and upgrades. Throws std::runtime_error saying why when the
  // connection or the upgrade fails, the bridge's HTTP status among it.
  Phone(std::uint16_t port, PhoneOptions options = {});
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Reading starts with the first `next` or `hello`, or with `start_reading`. Until then the
  // phone reads nothing, so it answers no ping and its socket fills.
  void start_reading();
  // The next message, or none after `patience`.
  std::optional<PhoneMessage> next(std::chrono::milliseconds patience = 20s);
  // The next text message that is a result frame of call `id`, parsed; other messages stay
  // queued for `next`. None after `patience` or once the connection has ended.
  std::optional<nlohmann::json> result(std::uint64_t id, std::chrono::milliseconds patience = 20s);
  // The close frame or end the connection finishes with, skipping every message before it.
  PhoneMessage end(std::chrono::milliseconds patience = 20s);

  // Each send throws std::runtime_error when it fails or takes longer than 20 s.
  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  void ping();
  // Sends {"type":"hello","version":1} and answers the welcome's text; throws without one.
  std::string hello();
  // Sends one call frame.
  void call(std::uint64_t id, std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
  // Sends a close frame (code 1000) and waits for the bridge's answer.
  void close();

  // Pings the bridge sent that the phone has read (and answered).
  std::size_t pings_received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain upgrade request to the bridge, ending with its empty line: GET `target`, the opening
// handshake's headers, then `headers`.
std::string upgrade_request(std::string_view target = "/pty",
                            const std::vector<std::pair<std::string, std::string>>& headers = {});

// Writes `request` on a new connection to 127.0.0.1:`port` and answers every byte the bridge sent
// until it closed the connection; none when it has not closed it after `patience`.
std::optional<std::string> exchange_raw(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds patience = 20s);

// A plain TCP connection that sends and reads bytes as the test says.
class RawConnection {
 public:
  // A socket, not yet connected.
  RawConnection();
  // A socket connected to 127.0.0.1:`port`.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  void connect(std::uint16_t port);
  void send(std::string_view bytes);
  // Everything received until the bridge closed the connection, or none after `patience`.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds patience = 20s);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace quenda::testing
