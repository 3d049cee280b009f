// The phone simulator's onion path: TLS 1.3 over one TCP connection, as a phone's TLS stack
// dials the desktop's onion service (here straight to its loopback forward). A GnuTLS client
// of the tests' own presenting the phone's key; one connection is one stream, so HTTP and the
// control channel take a connection each.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/gnutls_glue.h"
#include "phone/http.h"
#include "phone/phone.h"

namespace quenda::tunnel::testing::phone {

class TlsPhone {
 public:
  // Connects to 127.0.0.1:`port` and runs the handshake within `limit`; returns the phone also
  // when the handshake failed (handshake_completed() is then false).
  static std::unique_ptr<TlsPhone> connect(std::uint16_t port, std::shared_ptr<PhoneKey> key,
                                           std::vector<std::string> protocols = {"quenda/1"},
                                           std::chrono::milliseconds limit = 10s);
  ~TlsPhone();
  TlsPhone(const TlsPhone&) = delete;
  TlsPhone& operator=(const TlsPhone&) = delete;

  bool handshake_completed() const { return handshaken_; }
  // The application protocol the desktop chose; "" when none.
  std::string protocol() const;

  void send(std::string_view bytes);
  // Up to `most` bytes, waiting up to `limit` for some; "" at the end or when none came.
  std::string read_some(std::size_t most, std::chrono::milliseconds limit);
  // Exactly `count` bytes, or what came before the end or `limit`.
  std::string read(std::size_t count, std::chrono::milliseconds limit = 10s);
  // Whether the desktop ended the connection (close notification, end or reset).
  bool ended() const { return ended_; }
  // Waits up to `limit` for the desktop to end the connection, discarding what it sends.
  bool wait_closed(std::chrono::milliseconds limit = 10s);
  // Sends the close notification and closes the connection.
  void close();
  // Moves the phone's sending side to new keys and asks the desktop to do the same with its
  // own, as TLS 1.3 allows at any time; false when the phone could not send it.
  bool update_keys();

  ByteSource source();

 private:
  TlsPhone() = default;

  int fd_ = -1;
  identity::gnutls::Credentials credentials_;
  identity::gnutls::Session session_;  // ends before its credentials
  bool handshaken_ = false;
  bool ended_ = false;
};

// Writes a request and reads its reply over the phone's connection.
std::optional<Reply> exchange(TlsPhone& phone, const std::string& request,
                              std::chrono::milliseconds limit = 20s);

// A plain TCP connection to 127.0.0.1:`port` that says nothing: a client that never finishes
// its handshake. The descriptor, to be closed by the caller.
int connect_silent(std::uint16_t port);
// Waits up to `limit` for the far end to close `fd`.
bool wait_tcp_closed(int fd, std::chrono::milliseconds limit);

}  // namespace quenda::tunnel::testing::phone
