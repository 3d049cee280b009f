/*
 * Runs TLS 1.3 handshakes between two GnuTLS sessions in one process: a Unix socket pair carries
 * the bytes, the server side runs on its own thread and the client side on the calling one,
 * because each side blocks until the other answers. The builders go from certificate to
 * credentials to client session, and a session only borrows its credentials, so the caller must
 * keep them alive for as long as the session. Setup errors throw, while handshake results come
 * back as plain codes so that a test can expect a failure.
 */
#include "identity/handshake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "logx/fd.h"

namespace quenda::tunnel::testing {

namespace gt = identity::gnutls;

namespace {

// Gives 0 or the fatal GnuTLS code. The limit of 20000 milliseconds keeps a silent peer from
// hanging the test.
int run_handshake(gnutls_session_t session, int fd) {
  ::gnutls_transport_set_int(session, fd);
  ::gnutls_handshake_set_timeout(session, 20000);
  int result = 0;
  // Codes that are not fatal, such as an interrupted read or a warning alert, only mean that the
  // handshake has to be called again.
  do {
    result = ::gnutls_handshake(session);
  } while (result < 0 && ::gnutls_error_is_fatal(result) == 0);
  // The other side must not wait for more once this one gave up.
  if (result < 0) ::shutdown(fd, SHUT_RDWR);
  return result;
}

}  // namespace

TestCertificate make_certificate(gnutls_pk_algorithm_t algorithm, const TestCertificate* issuer,
                                 std::chrono::system_clock::time_point not_after) {
  TestCertificate made;
  gt::check(::gnutls_x509_privkey_init(made.key.out()), "key");
  // For ECDSA the argument carries the curve in place of a size, which is what
  // GNUTLS_CURVE_TO_BITS packs into it.
  unsigned bits = algorithm == GNUTLS_PK_RSA     ? 2048
                  : algorithm == GNUTLS_PK_ECDSA ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)
                                                 : 256;
  gt::check(::gnutls_x509_privkey_generate(made.key.get(), algorithm, bits, 0), "generate");
  gt::check(::gnutls_x509_crt_init(made.certificate.out()), "certificate");
  gnutls_x509_crt_t crt = made.certificate.get();
  gt::check(::gnutls_x509_crt_set_version(crt, 3), "version");
  unsigned char serial[] = {1, 2, 3, 4};
  gt::check(::gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  auto end = std::chrono::system_clock::to_time_t(not_after);
  // The start lies 365 days before the end, so an end in the past still makes a well-formed
  // certificate that has simply expired.
  gt::check(::gnutls_x509_crt_set_activation_time(crt, end - 3600 * 24 * 365), "not before");
  gt::check(::gnutls_x509_crt_set_expiration_time(crt, end), "not after");
  // The name is the same for each certificate, so issuer and subject match even when another key
  // signed. Only the signature tells the two apart.
  std::string name = "test client";
  gt::check(::gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                            name.size()),
            "subject");
  gt::check(::gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  // The signature covers the fields set so far, so the public key has to be in place before
  // signing.
  gt::check(::gnutls_x509_crt_set_key(crt, made.key.get()), "public key");
  if (issuer == nullptr) {
    gt::check(::gnutls_x509_crt_sign2(crt, crt, made.key.get(), GNUTLS_DIG_SHA512, 0), "sign");
  } else {
    gt::check(::gnutls_x509_crt_sign2(crt, issuer->certificate.get(), issuer->key.get(),
                                      GNUTLS_DIG_SHA512, 0),
              "sign");
  }
  return made;
}

// The chain must hold at least one certificate, because its first link supplies the key.
gt::Credentials client_credentials(const std::vector<const TestCertificate*>& chain) {
  gt::Credentials credentials;
  gt::check(::gnutls_certificate_allocate_credentials(credentials.out()), "credentials");
  std::vector<gnutls_x509_crt_t> certificates;
  for (const auto* link : chain) certificates.push_back(link->certificate.get());
  gt::check(::gnutls_certificate_set_x509_key(credentials.get(), certificates.data(),
                                              static_cast<int>(certificates.size()),
                                              chain.front()->key.get()),
            "install");
  return credentials;
}

gt::Session raw_client(gnutls_certificate_credentials_t credentials,
                       const std::vector<std::string>& protocols) {
  gt::Session session;
  gt::check(::gnutls_init(session.out(), GNUTLS_CLIENT), "session");
  gt::check(::gnutls_priority_set_direct(session.get(), "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr),
            "priority");
  gt::check(::gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials),
            "credentials");
  std::vector<gnutls_datum_t> offered;
  for (const auto& protocol : protocols) {
    offered.push_back(
        gt::view(reinterpret_cast<const unsigned char*>(protocol.data()), protocol.size()));
  }
  // Without protocols the client sends no ALPN extension at all, which is how a test gets a peer
  // that negotiates none.
  if (!offered.empty()) {
    gt::check(::gnutls_alpn_set_protocols(session.get(), offered.data(),
                                          static_cast<unsigned>(offered.size()), 0),
              "alpn");
  }
  return session;
}

HandshakeResult handshake(gnutls_session_t server, gnutls_session_t client,
                          const std::function<void(gnutls_session_t)>& after_server) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  UniqueFd server_end(ends[0]);
  UniqueFd client_end(ends[1]);
  HandshakeResult result;
  // This runs on the server thread, so an exception that escapes after_server would end the
  // process. The two threads write different fields of the result and need no lock.
  std::thread serving([&] {
    result.server = run_handshake(server, server_end.get());
    if (after_server) after_server(server);
  });
  result.client = run_handshake(client, client_end.get());
  if (result.client < 0) ::shutdown(client_end.get(), SHUT_RDWR);
  // Joining first keeps both descriptors open until the server is done, and lets the caller read
  // what after_server stored.
  serving.join();
  return result;
}

}  // namespace quenda::tunnel::testing
