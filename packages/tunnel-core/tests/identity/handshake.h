// Real TLS 1.3 handshakes over a socket pair between GnuTLS sessions, and the certificates of
// odd clients (other key types, chains, foreign signatures) that the desktop must refuse.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "identity/gnutls_glue.h"

namespace quenda::tunnel::testing {

// A certificate with its key, made by GnuTLS for a test client.
struct TestCertificate {
  identity::gnutls::PrivateKey key;
  identity::gnutls::Certificate certificate;
};

// A new key of `algorithm` (GNUTLS_PK_EDDSA_ED25519, GNUTLS_PK_ECDSA, GNUTLS_PK_RSA) with a
// certificate signed by `issuer` (itself when null), valid until `not_after`.
TestCertificate make_certificate(gnutls_pk_algorithm_t algorithm, const TestCertificate* issuer,
                                 std::chrono::system_clock::time_point not_after);

// Client credentials presenting `chain` (leaf first) with the leaf's key.
identity::gnutls::Credentials client_credentials(const std::vector<const TestCertificate*>& chain);

// A client session over those credentials, TLS 1.3 only, offering `protocols`.
identity::gnutls::Session raw_client(gnutls_certificate_credentials_t credentials,
                                     const std::vector<std::string>& protocols);

struct HandshakeResult {
  int server = 0;  // GnuTLS result of the server's handshake
  int client = 0;
};

// Runs both handshakes to their end over a socket pair; `after_server` sees the server session
// once its handshake returned (also on failure).
HandshakeResult handshake(gnutls_session_t server, gnutls_session_t client,
                          const std::function<void(gnutls_session_t)>& after_server);

}  // namespace quenda::tunnel::testing
