// The onion service's own Ed25519 key: tor/onion.key in the state folder, created once and never
// rewritten, so the desktop's onion address lives as long as the state folder. Tor receives the
// key in each ADD_ONION and never stores it.
#pragma once

#include <filesystem>

#include "identity/identity.h"

namespace quenda::tunnel::identity {

inline constexpr std::string_view onion_corrupt_text = "onion key file is corrupt";
inline constexpr std::string_view onion_not_private_text = "onion key file must be private (0600)";
// The names of the key's temporary files begin with this, then a random part.
inline constexpr std::string_view onion_temporary_prefix = ".quenda-onion-";

class OnionKey {
 public:
  // A seed of another length than 32 bytes fails with the corrupt onion key error.
  static OnionKey from_seed(std::span<const std::uint8_t> seed);
  // 32 bytes of `random`; "generate onion key: ..." when it fails.
  static OnionKey generate(const RandomSource& random = os_random);

  OnionKey(const OnionKey& other) = default;
  OnionKey& operator=(const OnionKey& other) = default;
  ~OnionKey() { wipe(seed_); }

  // The version-3 onion service id: 56 characters of a to z and 2 to 7.
  const std::string& service_id() const noexcept { return service_id_; }
  std::string address() const { return service_id_ + ".onion"; }
  const PublicKey& public_key() const noexcept { return public_; }
  // The ED25519-V3 key blob of ADD_ONION: the expanded secret key (clamped scalar, then the second
  // half of SHA-512 of the seed) in padded base64, 88 characters.
  std::string tor_blob() const;

 private:
  OnionKey() = default;
  friend OnionKey load_or_create_onion_key(const std::filesystem::path& path);

  Seed seed_{};
  PublicKey public_{};
  std::string service_id_;
};

// The version-3 service id of an Ed25519 public key.
std::string onion_service_id(std::span<const std::uint8_t> public_key);

// The key at the absolute `path`, created in a private folder when there is none. A key file that
// exists but is a link, readable by others or damaged is reported (IdentityError), never
// replaced, and so is a folder that is a link ("tor state path cannot be a symbolic link: ..."),
// before anything in it is read. Two callers racing on a fresh folder end with the same key.
OnionKey load_or_create_onion_key(const std::filesystem::path& path);

// Creates `folder` and its parents with mode 0700 and sets 0700 on it; a symbolic link there is
// refused with "tor state path cannot be a symbolic link: <path>".
void private_directory(const std::filesystem::path& folder);

}  // namespace quenda::tunnel::identity
