/*
 * Turns a 32-byte Ed25519 seed into a version-3 onion address and the key text Tor takes, and
 * keeps that seed in one private file. Loading refuses a linked folder first, then tries to read
 * the file, and generates and publishes a new key when there is none. A caller that loses the race
 * to publish drops its own key and reads the winner's. The file holds the seed alone, so public
 * key and address are derived again on each load.
 */
#include "identity/onion_key.h"

#include <nettle/sha2.h>
#include <nettle/sha3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "identity/private_file.h"

namespace quenda::tunnel::identity {

namespace fs = std::filesystem;

namespace {

constexpr KeyFileTexts onion_texts{onion_temporary_prefix, "temporary file", "onion key",
                                   onion_corrupt_text, onion_not_private_text};

constexpr std::uint8_t onion_version = 3;

}  // namespace

std::string onion_service_id(std::span<const std::uint8_t> public_key) {
  constexpr std::string_view label = ".onion checksum";
  sha3_256_ctx context;
  sha3_256_init(&context);
  sha3_256_update(&context, label.size(), reinterpret_cast<const std::uint8_t*>(label.data()));
  sha3_256_update(&context, public_key.size(), public_key.data());
  sha3_256_update(&context, 1, &onion_version);
  std::array<std::uint8_t, SHA3_256_DIGEST_SIZE> digest{};
  sha3_256_digest(&context, digest.size(), digest.data());
  // 32 key bytes, 2 checksum bytes and 1 version byte make 35 bytes, or 280 bits, which base32
  // cuts into exactly 56 characters with no padding.
  Bytes address(public_key.begin(), public_key.end());
  address.push_back(digest[0]);
  address.push_back(digest[1]);
  address.push_back(onion_version);
  std::string id = base32(address);
  // The cast matters because std::tolower is undefined for a negative char.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

OnionKey OnionKey::from_seed(std::span<const std::uint8_t> seed) {
  // Must come before the copy, which has no bound of its own and fills a 32-byte array.
  if (seed.size() != 32) {
    throw IdentityError(std::string(onion_corrupt_text), IdentityError::Kind::corrupt_key);
  }
  OnionKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  key.public_ = public_key_of(seed);
  key.service_id_ = onion_service_id(key.public_);
  return key;
}

OnionKey OnionKey::generate(const RandomSource& random) {
  Seed seed{};
  try {
    random(seed);
  } catch (const std::exception& error) {
    throw IdentityError(std::string("generate onion key: ") + error.what());
  }
  OnionKey key = from_seed(seed);
  wipe(seed);
  return key;
}

std::string OnionKey::tor_blob() const {
  sha512_ctx context;
  sha512_init(&context);
  sha512_update(&context, seed_.size(), seed_.data());
  std::array<std::uint8_t, SHA512_DIGEST_SIZE> expanded{};
  sha512_digest(&context, expanded.size(), expanded.data());
  // Clamps the scalar: the low three bits are cleared, bit 255 is cleared and bit 254 set. A first
  // byte of 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  std::string blob = base64(expanded);
  wipe(expanded);
  return blob;
}

namespace {

// A link at the folder would have the key read from, or written to, wherever it points.
void refuse_linked_folder(const fs::path& folder) {
  struct stat info {};
  // lstat looks at the link itself where stat would follow it. A missing folder passes, since
  // private_directory can still create it.
  if (::lstat(folder.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      throw IdentityError("tor state path cannot be a symbolic link: " + folder.native());
    }
  } else if (errno != ENOENT) {
    throw IdentityError("lstat " + folder.native() + ": " + std::strerror(errno));
  }
}

}  // namespace

void private_directory(const fs::path& folder) {
  refuse_linked_folder(folder);
  fs::path walk;
  for (const auto& part : folder) {
    // For /a/b this tries /, /a and /a/b in turn; a part that already exists is accepted and keeps
    // its mode.
    walk /= part;
    if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST) {
      throw IdentityError(std::string("create private tor directory: ") + std::strerror(errno));
    }
  }
  // mkdir leaves an existing folder's mode alone, so the last folder is set to 0700 explicitly.
  if (::chmod(folder.c_str(), 0700) != 0) {
    throw IdentityError(std::string("protect tor directory: ") + std::strerror(errno));
  }
}

OnionKey load_or_create_onion_key(const fs::path& path) {
  if (!path.native().starts_with('/')) throw IdentityError("onion key path must be absolute");
  auto read = [&]() -> std::optional<OnionKey> {
    auto seed = read_key_file(path, onion_texts);
    if (!seed) return std::nullopt;
    // The destructor wipes the decoded seed even when from_seed throws over its length.
    struct Wipe {
      Bytes& bytes;
      ~Wipe() { wipe(bytes); }
    } wiped{*seed};
    return OnionKey::from_seed(*seed);
  };
  refuse_linked_folder(path.parent_path());
  if (auto key = read()) return *key;
  private_directory(path.parent_path());
  OnionKey key = OnionKey::generate();
  std::string content = base64url(key.seed_) + "\n";
  bool published = publish_exclusive(path, content, onion_texts);
  wipe(std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
  if (published) return key;
  if (auto winner = read()) return *winner;
  throw IdentityError("onion key vanished while it was published");
}

}  // namespace quenda::tunnel::identity
