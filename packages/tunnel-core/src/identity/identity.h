// Ed25519 identities: the key pair, the id and fingerprint derived from the public key, and the
// self-signed certificate that TLS 1.3 presents.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "identity/encoding.h"

namespace quenda::tunnel::identity {

enum class Role { desktop, phone };

// "desktop" or "phone".
std::string_view role_name(Role role) noexcept;
// Throws IdentityError "unknown identity role \"...\"" for any other text.
Role parse_role(std::string_view text);

class IdentityError : public std::runtime_error {
 public:
  enum class Kind {
    other,
    corrupt_key,  // "identity key file is corrupt" (also the onion key's corrupt file)
    not_private,  // the key file can be read or written by others
  };
  explicit IdentityError(const std::string& what, Kind kind = Kind::other)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

inline constexpr std::string_view corrupt_key_text = "identity key file is corrupt";
inline constexpr std::string_view not_private_text = "identity key file must be private (0600)";

using PublicKey = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The id of a public key: the role's prefix ("d_" or "dev_") and the unpadded base64url text of
// the first 16 bytes of its SHA-256. Throws IdentityError "Ed25519 public key is required" for a
// key that is not 32 bytes.
std::string derive_id(Role role, std::span<const std::uint8_t> public_key);

// The first 8 bytes of SHA-256 of the key as 16 lowercase hexadecimal digits.
std::string fingerprint(std::span<const std::uint8_t> public_key);

std::string encode_public_key(std::span<const std::uint8_t> public_key);

// Accepts only the canonical text (43 characters, no padding, no stray bits); throws
// IdentityError "public key must be a canonical base64url Ed25519 key".
PublicKey parse_public_key(std::string_view text);

// The Ed25519 public key of a 32-byte seed (RFC 8032).
PublicKey public_key_of(std::span<const std::uint8_t> seed);

// One party's key pair, id and certificate. Immutable and shared read-only.
class Identity {
 public:
  // The identity of a 32-byte seed, with a certificate made at `now`. A seed of another length
  // fails with the corrupt-key error; a failure to make the certificate with
  // "create certificate: ..." or "certificate serial: ...".
  static std::shared_ptr<const Identity> from_seed(Role role, std::span<const std::uint8_t> seed,
                                                   std::chrono::system_clock::time_point now,
                                                   const RandomSource& random = os_random);
  // A new identity from 32 bytes of `random`: "generate identity seed: ..." when it fails.
  static std::shared_ptr<const Identity> generate(Role role,
                                                  std::chrono::system_clock::time_point now,
                                                  const RandomSource& random = os_random);

  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  Role role() const noexcept { return role_; }
  const std::string& id() const noexcept { return id_; }
  const PublicKey& public_key() const noexcept { return public_; }
  std::string public_key_text() const { return encode_public_key(public_); }
  std::string fingerprint() const { return identity::fingerprint(public_); }
  // The secret seed: only the key files and the TLS layer read it.
  const Seed& seed() const noexcept { return seed_; }
  // The DER bytes of the self-signed certificate.
  const Bytes& certificate() const noexcept { return certificate_; }

 private:
  Identity() = default;

  Role role_ = Role::desktop;
  Seed seed_{};
  PublicKey public_{};
  std::string id_;
  Bytes certificate_;
};

}  // namespace quenda::tunnel::identity
