// The phone simulator: a QUIC client of the tests' own (ngtcp2's client side over GnuTLS, on a
// UDP socket of its own), written against the wire formats of the direct transport and not the
// desktop's code. It presents an Ed25519 certificate made by GnuTLS in the test, greases the
// QUIC bit as ngtcp2 0.12.1 does, opens 'C' and 'D' streams, and reports what the desktop closed
// or reset and with which code.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/handshake.h"

namespace quenda::tunnel::testing::phone {

using namespace std::chrono_literals;

// A phone's key pair with its certificate, and the key's text as the desktop's registry keeps
// it.
struct PhoneKey {
  TestCertificate certificate;
  std::string key_text;  // base64url of the raw Ed25519 public key; empty for other key types

  static std::shared_ptr<PhoneKey> ed25519();
  static std::shared_ptr<PhoneKey> ecdsa();
};

struct Options {
  std::shared_ptr<PhoneKey> key;  // none: no client certificate at all
  std::vector<std::string> protocols{"quenda/1"};
  std::chrono::milliseconds idle_timeout = 60s;
  // What the phone may receive before its reader takes it, per stream and in all.
  std::uint64_t stream_window = 16 << 20;
  std::uint64_t connection_window = 64 << 20;
  // Sends its first flight and ignores every answer, as a phone that went away mid-handshake.
  bool deaf = false;
  // The phone's own UDP port, so a desktop can punch towards it before it dials; 0: any.
  std::uint16_t local_port = 0;
};

// How the connection ended, as the phone saw it.
struct Closed {
  bool application = false;  // an application close (the desktop's close codes)
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;      // the desktop sent it
  bool idle = false;         // the phone's own idle time-out
};

// What became of one stream.
struct StreamEnd {
  bool fin = false;                    // the desktop ended its side after its data
  std::optional<std::uint64_t> reset;  // the desktop reset its side with this code
  std::optional<std::uint64_t> stop;   // the desktop stopped reading with this code
};

class Phone {
 public:
  // Connects to `desktop` (127.0.0.1 or ::1 and a port) and waits for the handshake; returns the
  // phone also when the handshake failed (then closed() tells how).
  static std::unique_ptr<Phone> connect(const sockaddr_storage& desktop, Options options,
                                        std::chrono::milliseconds limit = 10s);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  bool handshake_completed();
  // Waits up to `limit` for the connection to end.
  std::optional<Closed> wait_closed(std::chrono::milliseconds limit = 10s);

  // A new bidirectional stream, with `kind` as its first byte when given.
  std::int64_t open_stream(std::optional<char> kind = std::nullopt);
  // A new stream the desktop learns of without a byte of it: the phone widens the stream's
  // window, which sends a MAX_STREAM_DATA frame for it.
  std::int64_t open_silent_stream();
  // Queues bytes on a stream, and its end when `fin`.
  void send(std::int64_t stream, std::string_view bytes, bool fin = false);
  // Waits until the bytes queued on the stream and not yet acknowledged are at most `room`.
  bool wait_send_room(std::int64_t stream, std::size_t room, std::chrono::milliseconds limit);
  // Takes up to `most` received bytes, waiting up to `limit` for at least `least` of them (one
  // by default) or for the stream's end; what came when the limit passed; "" at the end. Taken
  // bytes give flow-control credit back.
  std::string read_some(std::int64_t stream, std::size_t most, std::chrono::milliseconds limit,
                        std::size_t least = 1);
  // Takes exactly `count` bytes, or what arrived before the end, the reset or `limit`.
  std::string read(std::int64_t stream, std::size_t count, std::chrono::milliseconds limit = 10s);
  // Waits until the desktop reset or stopped the stream, or ended it, or `limit` passed.
  StreamEnd wait_stream_end(std::int64_t stream, std::chrono::milliseconds limit = 10s);
  void reset_stream(std::int64_t stream, std::uint64_t code);

  // Closes the connection with an application code.
  void close(std::uint64_t code = 0, std::string_view reason = "");
  // The phone's own UDP address.
  sockaddr_storage local_address();
  // Datagrams whose first byte had the QUIC bit cleared, sent and received so far.
  std::uint64_t greased_sent();
  std::uint64_t greased_received();
  // What the TLS handshake agreed on (version, key exchange, signature, cipher), as GnuTLS
  // describes a session; "" before it finished.
  std::string cipher();

 private:
  struct State;
  explicit Phone(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A UDP address on loopback for `port`.
sockaddr_storage loopback(std::uint16_t port, bool v6 = false);

}  // namespace quenda::tunnel::testing::phone
