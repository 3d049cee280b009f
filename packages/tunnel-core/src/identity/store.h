// The identity kept in a folder: the secret seed in identity.key (created once, never replaced)
// and the descriptive record identity.json (rewritten whenever it no longer describes the key or
// the name changed).
#pragma once

#include <filesystem>

#include "identity/identity.h"

namespace quenda::tunnel::identity {

// The names of the identity's temporary files (the key before it is published, the record before
// it replaces the old one) begin with this, then a random part.
inline constexpr std::string_view identity_temporary_prefix = ".quenda-identity-";

// The content of identity.json, in its field order.
struct Record {
  int version = 2;
  std::string role;
  std::string id;
  std::string name;  // left out of the file when empty
  std::string public_key;
  std::string created_at;  // RFC 3339; UTC for the records made here
  bool operator==(const Record&) const = default;
};

struct Opened {
  std::shared_ptr<const Identity> identity;
  bool created = false;  // this call generated and published the key
  Record record;
};

// Loads or creates the identity of `role` in `folder` and brings identity.json in line. An
// empty `name` keeps the stored one. Throws IdentityError: "identity directory must be absolute",
// the key file's failures (corrupt, not private, unreadable; never repaired), the publication's
// and "replace identity record: ...".
Opened open(Role role, const std::filesystem::path& folder, const std::string& name,
            const Clock& clock = {}, const RandomSource& random = {});

}  // namespace quenda::tunnel::identity
