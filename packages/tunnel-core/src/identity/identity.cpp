/*
 * Builds a device identity from a 32-byte Ed25519 seed. Identity::generate draws a seed and hands
 * it to Identity::from_seed, which derives the public key from the seed, the id from the public
 * key and a self-signed certificate from all of them, in that order. The same role and seed give
 * the same key and id each time, while the certificate also depends on the current time and a
 * random serial. The remaining functions turn roles and public keys into text and parse them back,
 * throwing IdentityError for text they do not accept.
 */
#include "identity/identity.h"

#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <ctime>

#include "identity/gnutls_glue.h"

namespace quenda::tunnel::identity {

namespace {

constexpr std::string_view public_key_message =
    "public key must be a canonical base64url Ed25519 key";

std::array<std::uint8_t, SHA256_DIGEST_SIZE> sha256(std::span<const std::uint8_t> bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

// The serial as the shortest positive DER integer of 16 random bytes.
Bytes serial_number(const RandomSource& random) {
  std::array<std::uint8_t, 16> raw{};
  try {
    random(raw);
  } catch (const std::exception& error) {
    throw IdentityError(std::string("certificate serial: ") + error.what());
  }
  // Leading zero bytes are dropped because DER wants the shortest form. The loop keeps at least
  // one byte, so front() stays valid.
  Bytes serial(raw.begin(), raw.end());
  while (serial.size() > 1 && serial.front() == 0) serial.erase(serial.begin());
  // DER integers are signed, so a first byte of 80 or more would read as negative. A serial
  // starting with 9c becomes 00 9c and may then take 17 bytes.
  if (serial.front() & 0x80) serial.insert(serial.begin(), 0);
  return serial;
}

std::time_t ten_years_after(std::time_t start) {
  std::tm utc{};
  ::gmtime_r(&start, &utc);
  // Counting calendar years takes care of the varying number of leap days. A start on 29 February
  // lands in a year without that day, and timegm moves it on to 1 March.
  utc.tm_year += 10;
  return ::timegm(&utc);
}

Bytes self_signed(const std::string& id, const Seed& seed, const PublicKey& public_key,
                  std::chrono::system_clock::time_point now, const RandomSource& random) {
  // Drawn outside the try block, so a failing random source keeps its own message without the
  // "create certificate" prefix.
  Bytes serial = serial_number(random);
  try {
    gnutls::PrivateKey key;
    gnutls::check(::gnutls_x509_privkey_init(key.out()), "key");
    auto x = gnutls::view(public_key.data(), public_key.size());
    // Both views point into the caller's arrays without copying. For Ed25519 the raw import takes
    // the public key as x and the seed as k, and has no y coordinate.
    auto k = gnutls::view(seed.data(), seed.size());
    gnutls::check(
        ::gnutls_x509_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
        "import key");
    gnutls::Certificate certificate;
    gnutls::check(::gnutls_x509_crt_init(certificate.out()), "certificate");
    gnutls_x509_crt_t crt = certificate.get();
    // Key usage and key purposes are extensions, which X.509 allows only in version 3.
    gnutls::check(::gnutls_x509_crt_set_version(crt, 3), "version");
    gnutls::check(::gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
    std::time_t start = std::chrono::system_clock::to_time_t(now);
    // Starting an hour early lets a peer whose clock runs somewhat behind accept a new
    // certificate. The expiry counts from the unshifted start.
    gnutls::check(::gnutls_x509_crt_set_activation_time(crt, start - 3600), "not before");
    gnutls::check(::gnutls_x509_crt_set_expiration_time(crt, ten_years_after(start)), "not after");
    std::string common_name = "quenda " + id;
    gnutls::check(::gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0,
                                                  common_name.data(), common_name.size()),
                  "subject");
    gnutls::check(::gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    // Both purposes are set, so one certificate can serve at either end of a TLS connection.
    gnutls::check(::gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0),
                  "client authentication");
    gnutls::check(::gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0),
                  "server authentication");
    gnutls::check(::gnutls_x509_crt_set_key(crt, key.get()), "public key");
    // The certificate is its own issuer. Signing comes last because the signature covers the
    // fields set above.
    gnutls::check(::gnutls_x509_crt_sign2(crt, crt, key.get(), GNUTLS_DIG_SHA512, 0), "sign");
    gnutls::Datum der;
    gnutls::check(::gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, der.out()), "export");
    // The bytes are copied out before the Datum frees GnuTLS's buffer on return.
    return Bytes(der.data(), der.data() + der.size());
  } catch (const std::runtime_error& error) {
    throw IdentityError(std::string("create certificate: ") + error.what());
  }
}

}  // namespace

std::string_view role_name(Role role) noexcept {
  return role == Role::desktop ? "desktop" : "phone";
}

Role parse_role(std::string_view text) {
  if (text == "desktop") return Role::desktop;
  if (text == "phone") return Role::phone;
  // Dumping the text as JSON quotes it and escapes control characters, so the message stays on one
  // line.
  throw IdentityError("unknown identity role " + nlohmann::json(std::string(text)).dump());
}

std::string derive_id(Role role, std::span<const std::uint8_t> public_key) {
  if (public_key.size() != 32) throw IdentityError("Ed25519 public key is required");
  // Sixteen digest bytes make 22 base64url digits, so a desktop id has 24 characters and a phone
  // id 26. encoded_id accepts this form with the matching prefix and a size of 16.
  auto digest = sha256(public_key);
  return std::string(role == Role::desktop ? "d_" : "dev_") +
         base64url(std::span(digest.data(), 16));
}

std::string fingerprint(std::span<const std::uint8_t> public_key) {
  auto digest = sha256(public_key);
  // Eight digest bytes give 16 hexadecimal digits.
  return lower_hex(std::span(digest.data(), 8));
}

std::string encode_public_key(std::span<const std::uint8_t> public_key) {
  return base64url(public_key);
}

PublicKey parse_public_key(std::string_view text) {
  if (!canonical_base64url(text, 32)) throw IdentityError(std::string(public_key_message));
  // The canonical check has already proved that the text decodes to exactly 32 bytes, so the
  // optional holds a value and the copy fills the key exactly.
  auto bytes = decode_base64url(text);
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The seed must hold 32 bytes, as its length is not checked here; from_seed tests it before
// calling.
PublicKey public_key_of(std::span<const std::uint8_t> seed) {
  PublicKey key{};
  ::ed25519_sha512_public_key(key.data(), seed.data());
  return key;
}

std::shared_ptr<const Identity> Identity::from_seed(Role role, std::span<const std::uint8_t> seed,
                                                    std::chrono::system_clock::time_point now,
                                                    const RandomSource& random) {
  // This comes first because the copy into seed_ and the key derivation below both rely on the
  // length.
  if (seed.size() != 32) {
    throw IdentityError(std::string(corrupt_key_text), IdentityError::Kind::corrupt_key);
  }
  std::shared_ptr<Identity> made(new Identity());
  made->role_ = role;
  std::copy(seed.begin(), seed.end(), made->seed_.begin());
  made->public_ = public_key_of(seed);
  made->id_ = derive_id(role, made->public_);
  made->certificate_ = self_signed(made->id_, made->seed_, made->public_, now, random);
  return made;
}

std::shared_ptr<const Identity> Identity::generate(Role role,
                                                   std::chrono::system_clock::time_point now,
                                                   const RandomSource& random) {
  Seed seed{};
  try {
    random(seed);
  } catch (const std::exception& error) {
    throw IdentityError(std::string("generate identity seed: ") + error.what());
  }
  auto made = from_seed(role, seed, now, random);
  wipe(seed);
  return made;
}

// This also runs when from_seed gives up because the certificate could not be made, so the seed
// already copied into the object is cleared then too.
Identity::~Identity() { wipe(seed_); }

}  // namespace quenda::tunnel::identity
