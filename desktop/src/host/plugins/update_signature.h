// Signatures of update packages in the minisign format: the public key the updater trusts, the
// signature text a feed sends with a package, and the check of a package file against both.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host::update {

// An Ed25519 public key with the eight-byte id that signatures name.
struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// One signature: over the BLAKE2b-512 digest of the file ("ED") or over the file itself ("Ed"),
// and the global signature that binds the trusted comment to it.
struct Signature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> file_signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Why a package is refused. Each has a text in the native catalogue under "native.updater.".
enum class Refusal {
  none,
  malformed_key,        // the configured public key is not one
  malformed_signature,  // the feed's signature text is not one
  other_key,            // signed by a key other than the configured one
  unreadable,           // the downloaded file cannot be read
  forged_file,          // the file's signature does not hold
  forged_comment,       // the trusted comment's signature does not hold
  unnamed_version,      // the trusted comment names no version
  other_version,        // the trusted comment names another version than the feed announced
};

// The word of the catalogue key for `refusal` ("native.updater.<word>").
std::string_view refusal_word(Refusal refusal);

// Reads a public key given as the two-line key file, that file in Base64 (the form the updater's
// settings hold), or the key line alone.
std::optional<PublicKey> parse_public_key(std::string_view text);

// Reads a signature given as the four-line signature file or that file in Base64.
std::optional<Signature> parse_signature(std::string_view text);

// The value of the `version:` field of a trusted comment ("timestamp:… version:1.2.3 file:…");
// empty when it names none.
std::string trusted_version(std::string_view trusted_comment);

// Checks `file` against `signature` made with `key`, and that the trusted comment names
// `expected_version`. Answers Refusal::none when all holds. The file is read in pieces when
// prehashed, mapped when signed whole; it is never changed.
Refusal verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                        std::string_view expected_version);

}  // namespace host::update
