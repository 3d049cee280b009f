// Private key files: reading them without following links or trusting loose modes, and
// publishing a new one so that the final name never shows partial content and an existing file
// always wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "identity/identity.h"

namespace quenda::tunnel::identity {

// What one kind of key file calls itself in its temporary names and failure texts.
struct KeyFileTexts {
  std::string_view temporary_prefix;  // ".quenda-identity-": a random part follows
  std::string_view temporary_noun;    // "temporary identity file": "create <noun>: ..."
  std::string_view key_noun;          // "identity key": "read <noun>: ...", "create <noun>: ..."
  std::string_view corrupt;           // the corrupt-key text
  std::string_view not_private;       // the not-private text
};

// The decoded content of the key file at `path`, or nullopt when there is none. The file is
// opened without following a link or waiting on a FIFO. Throws IdentityError: corrupt
// ("<corrupt>: not a regular file" for a link or a special file, plain for more than 256 bytes or
// text that is not unpadded base64url once trimmed), not private ("<not_private>: got 0640") and
// "read <key_noun>: <path>: ..." for a path that cannot be opened or read.
std::optional<Bytes> read_key_file(const std::filesystem::path& path, const KeyFileTexts& texts);

// Writes `bytes` to a new private file (mode 0600, exclusive, synced) named after the prefix in
// `folder` and returns its path; on a failure nothing is left behind and IdentityError says
// which step failed ("create/protect/write/sync/close <temporary_noun>: ...").
std::filesystem::path write_private_temporary(const std::filesystem::path& folder,
                                              std::string_view bytes, const KeyFileTexts& texts);

// Publishes `bytes` at `path` only when no file is there: true when this call created it, false
// when another file already held the name (and stays as it was).
bool publish_exclusive(const std::filesystem::path& path, std::string_view bytes,
                       const KeyFileTexts& texts);

}  // namespace quenda::tunnel::identity
