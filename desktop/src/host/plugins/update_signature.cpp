/*
 * Reads minisign public keys and signatures into fixed-size structures and checks a package file
 * against them with libsodium. Parsing is strict about line counts, prefixes and decoded sizes, so
 * the memcpy calls always have enough bytes to read. Verification goes from the key id to the
 * file's signature, then to the trusted comment's signature, and only then to the version named in
 * that comment; the first failure decides the refusal. The functions that call into libsodium from
 * outside the anonymous namespace make sure it is initialised first.
 */
#include "host/plugins/update_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "lib/fd.h"

namespace host::update {

namespace {

// Two algorithm letters, an eight-byte key id, then the key or signature itself: 42 bytes for a
// key and 74 for a signature, or 56 and 100 characters in Base64.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init answers 1 when it has already run, so only a negative result is a failure. The
  // static makes the first caller initialise it and later callers reuse the result, from any
  // thread.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes the whole text or nothing. The buffer has room to spare: 56 characters reserve 45 bytes
// for the 42 they hold, and it is then cut to the real length.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium may stop early at a foreign character and still report
  // success. Comparing that pointer with the end of the text rejects such trailing content.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Splits into lines without their line ends and drops blank lines at the end: "a\r\nb\n\n" gives
// "a" and "b". Blank lines in between stay and count. The views point into `text`, so callers keep
// the string alive while using them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && trimmed(lines.back()).empty()) lines.pop_back();
  return lines;
}

// The text itself when it reads as the file of lines it should be; else its Base64 decoding.
std::string as_file_text(std::string_view text, std::string_view first_line_start) {
  text = trimmed(text);
  if (text.starts_with(first_line_start)) return std::string(text);
  auto decoded = from_base64(text);
  // Undecodable text becomes empty, which has no lines and therefore fails the callers' line
  // count.
  if (!decoded) return {};
  return std::string(decoded->begin(), decoded->end());
}

// The key line of a key file, or the whole text when it is a single line.
std::optional<PublicKey> key_from_line(std::string_view line) {
  auto bytes = from_base64(trimmed(line));
  // The size is checked before the letters are read, so short or empty input never reaches the
  // indexing. The id then occupies bytes 2 to 9 and the key bytes 10 to 41.
  if (!bytes || bytes->size() != kKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

// A false result has two meanings, and `readable` separates them: false when the file could not be
// read, true when it was read but the signature does not match.
bool file_signature_holds(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                          bool& readable) {
  readable = false;
  quenda::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  if (signature.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Hashing in 256 KiB pieces keeps memory use the same whatever the size of the package.
    std::vector<std::uint8_t> piece(256 * 1024);
    for (;;) {
      const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
      if (got < 0) {
        // A read interrupted by a signal has lost nothing and is simply repeated.
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) break;
      crypto_generichash_update(&state, piece.data(), static_cast<std::size_t>(got));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    readable = true;
    // The signature covers the 64-byte digest, not the file's own bytes.
    return crypto_sign_verify_detached(signature.file_signature.data(), digest.data(), digest.size(),
                                       key.key.data()) == 0;
  }
  // Without prehashing, Ed25519 needs the whole message in one stretch of memory, so the file is
  // mapped. That requires a regular file with a known size.
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file is verified directly as an empty message.
  if (size == 0) {
    readable = true;
    return crypto_sign_verify_detached(signature.file_signature.data(), nullptr, 0, key.key.data()) == 0;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) return false;
  readable = true;
  const bool holds = crypto_sign_verify_detached(signature.file_signature.data(),
                                                 static_cast<const unsigned char*>(mapped), size, key.key.data()) == 0;
  ::munmap(mapped, size);
  return holds;
}

}  // namespace

// These words are the last part of catalogue keys, so changing one here means changing the key
// there too.
std::string_view refusal_word(Refusal refusal) {
  switch (refusal) {
    case Refusal::none: return "none";
    case Refusal::malformed_key: return "malformedKey";
    case Refusal::malformed_signature: return "malformedSignature";
    case Refusal::other_key: return "otherKey";
    case Refusal::unreadable: return "unreadable";
    case Refusal::forged_file: return "forgedFile";
    case Refusal::forged_comment: return "forgedComment";
    case Refusal::unnamed_version: return "unnamedVersion";
    case Refusal::other_version: return "otherVersion";
  }
  return "none";
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // The bare key line is tried first. Neither other form can pass for it: the key file contains
  // spaces, and its Base64 decodes to text that begins with "u" instead of "Ed".
  if (auto single = key_from_line(text)) return single;
  const std::string file = as_file_text(text, "untrusted comment:");
  const auto lines = lines_of(file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  return key_from_line(lines[1]);
}

std::optional<Signature> parse_signature(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  const std::string file = as_file_text(text, "untrusted comment:");
  const auto lines = lines_of(file);
  // The order is fixed: untrusted comment, signature, trusted comment, global signature. A missing
  // or additional line rejects the text.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  auto bytes = from_base64(trimmed(lines[1]));
  auto global = from_base64(trimmed(lines[3]));
  if (!bytes || bytes->size() != kSignatureBytes || !global || global->size() != 64) return std::nullopt;
  Signature signature;
  if ((*bytes)[0] != 'E') return std::nullopt;
  // The second letter's case selects the method: "D" for a signed digest, "d" for a signed file.
  if ((*bytes)[1] == 'D') signature.prehashed = true;
  else if ((*bytes)[1] == 'd') signature.prehashed = false;
  else return std::nullopt;
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.file_signature.data(), bytes->data() + 10, 64);
  // The comment is kept without its prefix but with trailing spaces, because the global signature
  // covers exactly these bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

// Walks the fields separated by spaces or tabs and returns the first that begins with "version:".
// In "timestamp:1 version:1.2.3" the first field is passed over and the second gives "1.2.3". A
// field such as "oldversion:1" does not match.
std::string trusted_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::size_t at = 0;
  while (at < comment.size()) {
    while (at < comment.size() && (comment[at] == ' ' || comment[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    const std::string_view field = comment.substr(at, end - at);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    at = end;
  }
  return {};
}

Refusal verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                    std::string_view expected_version) {
  if (!sodium_ready()) return Refusal::unreadable;
  // The id only tells which key was meant and proves nothing, but comparing it first gives a
  // clearer reason than a failed signature would.
  if (signature.key_id != key.id) return Refusal::other_key;
  bool readable = false;
  if (!file_signature_holds(key, signature, file, readable)) {
    return readable ? Refusal::forged_file : Refusal::unreadable;
  }
  // The global signature is made over the 64 signature bytes followed by the comment, so a comment
  // taken from another package's signature does not verify here.
  std::vector<std::uint8_t> signed_comment(signature.file_signature.begin(), signature.file_signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Refusal::forged_comment;
  }
  // The version is read only now that the comment is known to be signed.
  const std::string version = trusted_version(signature.trusted_comment);
  if (version.empty()) return Refusal::unnamed_version;
  // Compared as text, so "v1.2.3" and "1.2.3" count as different versions.
  if (version != expected_version) return Refusal::other_version;
  return Refusal::none;
}

}  // namespace host::update
