// TLS 1.3 configurations over GnuTLS and the check of the peer of a finished handshake.
//
// Every party presents exactly one self-signed Ed25519 certificate and is known by its key alone.
// GnuTLS cannot verify such a chain by itself, so its verification hook runs our own check: TLS
// 1.3, an agreed application protocol, one certificate, an Ed25519 key and a valid self-signature.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/gnutls_glue.h"
#include "identity/identity.h"

namespace quenda::tunnel::identity {

inline constexpr std::string_view data_protocol = "quenda/1";
inline constexpr std::string_view control_protocol = "quenda-control/1";

// Which phone a key belongs to: the paired, unrevoked device with exactly this key text, and the
// revocation state of the first device with it.
class KeyRegistry {
 public:
  virtual ~KeyRegistry() = default;
  // The device id, or "" when no unrevoked device has this key.
  virtual std::string registered_key(std::string_view key_text) = 0;
  virtual bool revoked_key(std::string_view key_text) = 0;
};

// A peer refused by the check; what() says why ("peer negotiated TLS 0x0303 instead of 1.3",
// "peer negotiated ALPN \"\" instead of [\"quenda/1\"]", "peer certificate is not a single
// Ed25519 certificate").
class PeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One TLS configuration: the credentials that present an identity, the application protocols in
// the order offered and the peer check. Sessions configured from it must end before it does.
class TlsConfig {
 public:
  // Servers offer ["quenda/1"] (data) or ["quenda/1", "quenda-control/1"] (control); both
  // require a client certificate. Throw IdentityError "local identity is required" without one.
  static std::shared_ptr<const TlsConfig> server(std::shared_ptr<const Identity> identity);
  static std::shared_ptr<const TlsConfig> control_server(std::shared_ptr<const Identity> identity);
  // A client presenting `identity` and offering `protocols` (a phone, or a test).
  static std::shared_ptr<const TlsConfig> client(std::shared_ptr<const Identity> identity,
                                                 std::vector<std::string> protocols);

  // A new session of the configuration's side, ready for a transport to be attached.
  gnutls::Session new_session() const;

  const std::vector<std::string>& protocols() const noexcept { return protocols_; }
  bool is_server() const noexcept { return server_; }

  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

 private:
  TlsConfig(std::shared_ptr<const Identity> identity, std::vector<std::string> protocols,
            bool server);

  std::shared_ptr<const Identity> identity_;
  std::vector<std::string> protocols_;
  bool server_;
  gnutls::Credentials credentials_;
  gnutls_priority_t priority_ = nullptr;
};

// The peer's 32-byte key after the check against `allowed` protocols; throws PeerError.
PublicKey peer_key(gnutls_session_t session, const std::vector<std::string>& allowed);

struct Peer {
  PublicKey public_key{};
  std::string key;        // its text
  std::string device_id;  // empty unless registered
  bool registered = false;
  bool control = false;  // "quenda-control/1" was negotiated
};

// The peer of a finished server handshake, looked up in `registry` when one is given.
Peer server_peer(KeyRegistry* registry, gnutls_session_t session);

}  // namespace quenda::tunnel::identity
