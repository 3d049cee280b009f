/*
 * Opens the identity kept in a folder, creating the key when there is none, and keeps a JSON
 * record beside it that describes the key. The key file decides: it is read first, or generated
 * and published exclusively, and the wanted record is built from the resulting identity. A stored
 * record counts only if its version, id and public key match; it is then returned as it is or
 * lends its name and creation time to a new one. The key is never overwritten, whereas the record
 * is replaced by rename.
 */
#include "identity/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "identity/private_file.h"
#include "logx/file_read.h"
#include "logx/timestamp.h"
#include "rpc/json_parse.h"
#include "rpc/json_scan.h"

namespace quenda::tunnel::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t record_limit = 64 * 1024;

constexpr KeyFileTexts identity_texts{identity_temporary_prefix, "temporary identity file",
                                      "identity key", corrupt_key_text, not_private_text};

// The record as stored, or nullopt when it is missing, cut off, not a record, or refused (not a
// regular file, or larger than any record): each of those is written anew.
std::optional<Record> read_record(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = read_regular_file(path, record_limit);
  } catch (const FileRefused&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  try {
    // Parsing covers just the text up to the end that scan_value reports for the first value.
    std::size_t end = rpc::scan_value(*text, 0);
    auto value = rpc::parse_json<nlohmann::json>(std::string_view(*text).substr(0, end));
    if (!value.is_object()) return std::nullopt;
    Record record;
    // Record defaults to version 2, so without this reset a file with no version field would pass
    // the version check in open.
    record.version = 0;
    // A missing or null field keeps its default; a field of the wrong type throws, and the handler
    // below turns that into nullopt.
    auto take = [&](const char* key, auto& field) {
      if (auto found = value.find(key); found != value.end() && !found->is_null()) {
        found->get_to(field);
      }
    };
    take("version", record.version);
    take("role", record.role);
    take("id", record.id);
    take("name", record.name);
    take("publicKey", record.public_key);
    take("createdAt", record.created_at);
    // open may carry this time over into a new record, so a record whose time does not parse is
    // dropped whole.
    if (!parse_timestamp(record.created_at)) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string record_text(const Record& record) {
  // ordered_json keeps the order of insertion, where the plain type would sort the keys.
  nlohmann::ordered_json value;
  value["version"] = record.version;
  value["role"] = record.role;
  value["id"] = record.id;
  if (!record.name.empty()) value["name"] = record.name;
  value["publicKey"] = record.public_key;
  value["createdAt"] = record.created_at;
  return html_safe_json(value, 2) + "\n";
}

void write_record(const fs::path& path, const Record& record) {
  fs::path temporary =
      write_private_temporary(path.parent_path(), record_text(record), identity_texts);
  // The temporary file is in the same folder, so rename can swap it in as one step and a reader
  // finds either the old record or the new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, as unlink may change errno.
    int error = errno;
    ::unlink(temporary.c_str());
    throw IdentityError(std::string("replace identity record: ") + std::strerror(error));
  }
}

std::shared_ptr<const Identity> read_identity(Role role, const fs::path& path,
                                              std::chrono::system_clock::time_point now,
                                              const RandomSource& random) {
  auto seed = read_key_file(path, identity_texts);
  if (!seed) return nullptr;
  try {
    auto identity = Identity::from_seed(role, *seed, now, random);
    wipe(*seed);
    return identity;
  } catch (...) {
    wipe(*seed);
    throw;
  }
}

}  // namespace

Opened open(Role role, const fs::path& folder, const std::string& name, const Clock& clock,
            const RandomSource& random_source) {
  if (folder.empty() || !folder.native().starts_with('/')) {
    throw IdentityError("identity directory must be absolute");
  }
  // Calling an empty std::function throws, so an omitted source is replaced by os_random.
  const RandomSource& random = random_source ? random_source : RandomSource(os_random);
  // Taken once, so the certificate and a new record carry the same moment.
  auto now = clock ? clock() : std::chrono::system_clock::now();
  fs::path key_path = folder / "identity.key";
  fs::path record_path = folder / "identity.json";

  Opened opened;
  opened.identity = read_identity(role, key_path, now, random);
  if (!opened.identity) {
    auto generated = Identity::generate(role, now, random);
    std::string content = base64url(generated->seed()) + "\n";
    bool published = publish_exclusive(key_path, content, identity_texts);
    wipe(std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
    if (published) {
      opened.identity = std::move(generated);
      opened.created = true;
    } else {
      // Another caller published first: its key is loaded, the generated one is dropped, and
      // created stays false.
      opened.identity = read_identity(role, key_path, now, random);
      if (!opened.identity) throw IdentityError("identity key vanished while it was published");
    }
  }

  const Identity& identity = *opened.identity;
  Record wanted{2,    std::string(role_name(role)), identity.id(),
                name, identity.public_key_text(),   utc_timestamp(now)};
  // After creating a key, an older record could only describe a different one, so it is not read.
  if (!opened.created) {
    if (auto stored = read_record(record_path); stored && stored->version == 2 &&
                                                stored->id == wanted.id &&
                                                stored->public_key == wanted.public_key) {
      bool same_role = stored->role == wanted.role;
      if (same_role) wanted.created_at = stored->created_at;
      // With "Desk" stored, an empty name becomes "Desk" and, for the same role, nothing is
      // written. The name "Lab" leads to a rewrite that keeps the old creation time.
      if (wanted.name.empty()) wanted.name = stored->name;
      // A record of another role is rewritten even under the same name.
      if (same_role && wanted.name == stored->name) {
        opened.record = *stored;
        return opened;
      }
    }
  }
  write_record(record_path, wanted);
  opened.record = wanted;
  return opened;
}

}  // namespace quenda::tunnel::identity
