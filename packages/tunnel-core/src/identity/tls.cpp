/*
 * Sets up mutual TLS 1.3 between parties known by their Ed25519 keys instead of by a certificate
 * authority. A TlsConfig holds the credentials and priority built from one identity, and
 * new_session applies them to a fresh session. During the handshake the verification hook runs
 * peer_key, which checks version, application protocol and certificate in that order. Callers run
 * peer_key again to get the key or the reason for a refusal; server_peer does so and then looks
 * the key up in a registry.
 */
#include "identity/tls.h"

#include <nettle/eddsa.h>

#include <cstdio>

namespace quenda::tunnel::identity {

namespace {

// TLS 1.3 only. QUIC forbids the middlebox compatibility mode (RFC 9001, 8.4), and the TLS
// connections over onion streams pass no middlebox, so every configuration leaves it out.
constexpr const char* tls13_only = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::string_view not_single_ed25519 =
    "peer certificate is not a single Ed25519 certificate";

std::string quote(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Gives the entries quoted and parted by spaces, as in ["a" "b"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote(list[i]);
  }
  return out + "]";
}

// Maps GnuTLS's own enumeration to the version number used on the wire, for the error text: TLS
// 1.2 shows as 0x0303, an unlisted version as 0x0000.
unsigned wire_version(gnutls_protocol_t version) {
  switch (version) {
    case GNUTLS_SSL3:
      return 0x0300;
    case GNUTLS_TLS1_0:
      return 0x0301;
    case GNUTLS_TLS1_1:
      return 0x0302;
    case GNUTLS_TLS1_2:
      return 0x0303;
    case GNUTLS_TLS1_3:
      return 0x0304;
    default:
      return 0;
  }
}

// The to-be-signed part of a DER certificate: the first element inside its outer SEQUENCE.
std::optional<std::span<const std::uint8_t>> to_be_signed(std::span<const std::uint8_t> der) {
  // Reads one tag and length at `at`; gives the offset of the content and its size.
  auto header = [&](std::size_t at) -> std::optional<std::pair<std::size_t, std::size_t>> {
    // Both parts of interest are SEQUENCEs, tag 0x30. Two bytes must be there before the tag and
    // the first length byte are read.
    if (at + 2 > der.size() || der[at] != 0x30) return std::nullopt;
    std::size_t length = der[at + 1];
    std::size_t content = at + 2;
    // With the high bit set, the low seven bits count the length bytes that follow: 30 82 01 0a at
    // offset 0 means two of them, a length of 266 and content at offset 4. A count of zero would
    // be the indefinite form, which DER does not allow, and the cap of four bounds the length to
    // 32 bits.
    if (length & 0x80) {
      std::size_t octets = length & 0x7f;
      if (octets == 0 || octets > 4 || content + octets > der.size()) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | der[content + i];
      content += octets;
    }
    if (content + length > der.size()) return std::nullopt;
    return std::pair{content, length};
  };
  auto outer = header(0);
  if (!outer) return std::nullopt;
  auto inner = header(outer->first);
  if (!inner) return std::nullopt;
  // The signature covers the inner element with its own header. With the outer content at 4, the
  // inner content at 8 and an inner length of 200, this gives 204 bytes from offset 4.
  return der.subspan(outer->first, inner->first + inner->second - outer->first);
}

// The key of a certificate that is Ed25519, signed with pure Ed25519 by its own key.
std::optional<PublicKey> self_signed_ed25519(const gnutls_datum_t& der) {
  gnutls::Certificate certificate;
  if (::gnutls_x509_crt_init(certificate.out()) < 0) return std::nullopt;
  gnutls_x509_crt_t crt = certificate.get();
  if (::gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
  if (::gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return std::nullopt;
  }
  if (::gnutls_x509_crt_get_signature_algorithm(crt) != GNUTLS_SIGN_EDDSA_ED25519) {
    return std::nullopt;
  }
  gnutls_ecc_curve_t curve{};
  gnutls::Datum x;
  // An Edwards curve key has a single coordinate, so no y is asked for. The size check guards the
  // fixed 32-byte copy below.
  if (::gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, x.out(), nullptr) < 0 ||
      curve != GNUTLS_ECC_CURVE_ED25519 || x.size() != 32) {
    return std::nullopt;
  }
  PublicKey key{};
  std::copy(x.data(), x.data() + 32, key.begin());
  // An Ed25519 signature is exactly 64 bytes: a longer one does not fit and fails the call, a
  // shorter one is caught by the size comparison.
  std::array<std::uint8_t, 64> signature{};
  std::size_t signature_size = signature.size();
  if (::gnutls_x509_crt_get_signature(crt, reinterpret_cast<char*>(signature.data()),
                                      &signature_size) < 0 ||
      signature_size != signature.size()) {
    return std::nullopt;
  }
  // Verification runs over the bytes as the peer sent them, with the key found inside the
  // certificate. Issuer, names and dates are not consulted: the result is just a key, and whether
  // it is a known one is decided elsewhere, as in server_peer.
  auto signed_part = to_be_signed(std::span(der.data, der.size));
  if (!signed_part) return std::nullopt;
  if (::ed25519_sha512_verify(key.data(), signed_part->size(), signed_part->data(),
                              signature.data()) != 1) {
    return std::nullopt;
  }
  return key;
}

// GnuTLS's verification hook. No exception may leave it; the handshake fails with a certificate
// error and peer_key, run again by the caller, tells why.
int verify_hook(gnutls_session_t session) noexcept {
  try {
    // Accepts either protocol, whatever this session offered; a caller wanting one of them passes
    // a narrower list to its own peer_key call.
    peer_key(session, {std::string(data_protocol), std::string(control_protocol)});
    return 0;
  } catch (...) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

}  // namespace

TlsConfig::TlsConfig(std::shared_ptr<const Identity> identity, std::vector<std::string> protocols,
                     bool server)
    : identity_(std::move(identity)), protocols_(std::move(protocols)), server_(server) {
  // Tests the member, as the parameter has been moved from. It stands outside the try block, so
  // its text gets no "tls configuration" prefix.
  if (!identity_) throw IdentityError("local identity is required");
  try {
    gnutls::check(::gnutls_certificate_allocate_credentials(credentials_.out()), "credentials");
    gnutls::Certificate certificate;
    gnutls::check(::gnutls_x509_crt_init(certificate.out()), "certificate");
    const Bytes& der = identity_->certificate();
    auto der_view = gnutls::view(der.data(), der.size());
    gnutls::check(::gnutls_x509_crt_import(certificate.get(), &der_view, GNUTLS_X509_FMT_DER),
                  "import certificate");
    gnutls::PrivateKey key;
    gnutls::check(::gnutls_x509_privkey_init(key.out()), "key");
    auto x = gnutls::view(identity_->public_key().data(), 32);
    // For Ed25519 the private value k is the 32-byte seed itself, not the expanded scalar that the
    // onion key's blob uses.
    auto k = gnutls::view(identity_->seed().data(), 32);
    gnutls::check(
        ::gnutls_x509_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
        "import key");
    // A chain of one, because peer_key on the other side refuses any other count.
    gnutls_x509_crt_t chain[] = {certificate.get()};
    gnutls::check(::gnutls_certificate_set_x509_key(credentials_.get(), chain, 1, key.get()),
                  "install certificate");
    ::gnutls_certificate_set_verify_function(credentials_.get(), verify_hook);
    gnutls::check(::gnutls_priority_init(&priority_, tls13_only, nullptr), "priority");
  } catch (const std::runtime_error& error) {
    throw IdentityError(std::string("tls configuration: ") + error.what());
  }
}

TlsConfig::~TlsConfig() {
  // A constructor that throws never reaches this destructor, but creating the priority is its last
  // step, so an earlier failure has none to free.
  if (priority_ != nullptr) ::gnutls_priority_deinit(priority_);
}

std::shared_ptr<const TlsConfig> TlsConfig::server(std::shared_ptr<const Identity> identity) {
  return std::shared_ptr<const TlsConfig>(
      new TlsConfig(std::move(identity), {std::string(data_protocol)}, true));
}

std::shared_ptr<const TlsConfig> TlsConfig::control_server(
    std::shared_ptr<const Identity> identity) {
  // The order counts: the server's preference decides, so a client offering both protocols gets
  // the data protocol.
  return std::shared_ptr<const TlsConfig>(new TlsConfig(
      std::move(identity), {std::string(data_protocol), std::string(control_protocol)}, true));
}

std::shared_ptr<const TlsConfig> TlsConfig::client(std::shared_ptr<const Identity> identity,
                                                   std::vector<std::string> protocols) {
  return std::shared_ptr<const TlsConfig>(
      new TlsConfig(std::move(identity), std::move(protocols), false));
}

gnutls::Session TlsConfig::new_session() const {
  gnutls::Session session;
  try {
    // A resumed TLS 1.3 handshake carries no certificate. Servers therefore issue no tickets,
    // which leaves clients nothing to resume with.
    gnutls::check(
        ::gnutls_init(session.out(), server_ ? (GNUTLS_SERVER | GNUTLS_NO_TICKETS) : GNUTLS_CLIENT),
        "session");
    gnutls::check(::gnutls_priority_set(session.get(), priority_), "priority");
    // GnuTLS keeps a pointer to the credentials and does not copy them, so this TlsConfig must
    // outlive the sessions it makes.
    gnutls::check(
        ::gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials_.get()),
        "credentials");
    // With an empty list no protocol is negotiated, and peer_key then refuses the session.
    if (!protocols_.empty()) {
      std::vector<gnutls_datum_t> offered;
      for (const auto& protocol : protocols_) {
        offered.push_back(
            gnutls::view(reinterpret_cast<const unsigned char*>(protocol.data()), protocol.size()));
      }
      gnutls::check(::gnutls_alpn_set_protocols(session.get(), offered.data(),
                                                static_cast<unsigned>(offered.size()),
                                                server_ ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0),
                    "application protocols");
    }
    // A server does not ask for a client certificate by default; REQUIRE makes the handshake fail
    // when the client sends none.
    if (server_) ::gnutls_certificate_server_set_request(session.get(), GNUTLS_CERT_REQUIRE);
  } catch (const std::runtime_error& error) {
    throw IdentityError(std::string("tls session: ") + error.what());
  }
  return session;
}

PublicKey peer_key(gnutls_session_t session, const std::vector<std::string>& allowed) {
  gnutls_protocol_t version = ::gnutls_protocol_get_version(session);
  if (version != GNUTLS_TLS1_3) {
    char text[80];
    std::snprintf(text, sizeof text, "peer negotiated TLS 0x%04x instead of 1.3",
                  wire_version(version));
    throw PeerError(text);
  }
  // Stays empty when nothing was negotiated, and the message then shows the protocol as "".
  std::string negotiated;
  gnutls_datum_t selected{nullptr, 0};
  if (::gnutls_alpn_get_selected_protocol(session, &selected) == 0) {
    negotiated.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  }
  if (negotiated.empty() ||
      std::find(allowed.begin(), allowed.end(), negotiated) == allowed.end()) {
    throw PeerError("peer negotiated ALPN " + quote(negotiated) + " instead of " +
                    quoted_list(allowed));
  }
  unsigned count = 0;
  const gnutls_datum_t* certificates = ::gnutls_certificate_get_peers(session, &count);
  if (certificates == nullptr || count != 1) throw PeerError(std::string(not_single_ed25519));
  auto key = self_signed_ed25519(certificates[0]);
  if (!key) throw PeerError(std::string(not_single_ed25519));
  return *key;
}

Peer server_peer(KeyRegistry* registry, gnutls_session_t session) {
  Peer peer;
  // Throws PeerError for an unacceptable peer, so the registry is asked only about keys that
  // passed.
  peer.public_key = peer_key(session, {std::string(data_protocol), std::string(control_protocol)});
  peer.key = encode_public_key(peer.public_key);
  gnutls_datum_t selected{nullptr, 0};
  if (::gnutls_alpn_get_selected_protocol(session, &selected) == 0) {
    peer.control = std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) ==
                   control_protocol;
  }
  // An unknown key is no error: an empty device id means unregistered, and the caller decides what
  // such a peer may do. Without a registry both fields keep their defaults.
  if (registry != nullptr) {
    peer.device_id = registry->registered_key(peer.key);
    peer.registered = !peer.device_id.empty();
  }
  return peer;
}

}  // namespace quenda::tunnel::identity
