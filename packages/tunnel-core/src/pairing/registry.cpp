/*
 * Keeps the phones paired with this desktop, in memory and in one JSON file, and issues and checks
 * the tokens they authenticate with. open reads and validates the file; after that, lookups are
 * answered from file_ and each change rewrites the whole file. file_ is guarded by mutex_, and the
 * methods ending in _locked expect the caller to hold it. A change copies file_ first and puts the
 * copy back if writing fails, so memory does not run ahead of the disk. Tokens are stored only as
 * SHA-256 hashes, so a token can be handed out just once, when it is made.
 */
#include "pairing/registry.h"

#include <nettle/sha2.h>

#include <set>

#include "logx/file_read.h"
#include "logx/timestamp.h"
#include "rpc/json_parse.h"
#include "rpc/json_scan.h"

namespace quenda::tunnel::pairing {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view token_prefix = "qdt1";
constexpr std::string_view hash_prefix = "sha256:";

// Hashes the whole token text, with prefix and device id, not just its secret part. The result is
// "sha256:" and 64 hex digits.
std::string token_hash(std::string_view token) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, token.size(), reinterpret_cast<const std::uint8_t*>(token.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return std::string(hash_prefix) + identity::lower_hex(digest);
}

// Everything stored as a token hash has to pass this, since hash_bytes cuts off the prefix without
// looking at it.
bool valid_hash(std::string_view hash) {
  if (!hash.starts_with(hash_prefix)) return false;
  auto bytes = identity::decode_hex(hash.substr(hash_prefix.size()));
  return bytes && bytes->size() == 32;
}

// The bytes of a valid hash, for a comparison in constant time.
identity::Bytes hash_bytes(std::string_view hash) {
  // A hash shorter than the prefix would make substr throw, and bad hex gives empty bytes, so
  // callers pass only hashes from token_hash or ones that valid_hash accepted.
  return identity::decode_hex(hash.substr(hash_prefix.size())).value_or(identity::Bytes{});
}

// Constant time keeps the duration from telling how many leading bytes of a guess were right.
bool hashes_equal(std::string_view a, std::string_view b) {
  return identity::equal_in_constant_time(hash_bytes(a), hash_bytes(b));
}

// One to 16 lower-case letters, digits or underscores; "android" passes and "Android" does not.
bool valid_platform(std::string_view platform) {
  if (platform.empty() || platform.size() > 16) return false;
  for (char c : platform) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// Whether the text splits into a host and a port the way "host:port" and "[host]:port" do.
bool splits_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // In "[::1]:80" the bracket closes at 4, the colon must be at 5 and the port starts at 6. The
    // size test comes before the index, so "[::1]" without a port is refused without reading past
    // the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    std::string_view port = text.substr(close + 2);
    return port.find_first_of("[]:") == std::string_view::npos &&
           text.substr(1, close - 1).find_first_of("[]") == std::string_view::npos;
  }
  // Without brackets exactly one colon is allowed, so a bare IPv6 address is refused as ambiguous.
  // Only the split is checked: the host and port may be any text, even empty.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  return text.find_first_of("[]") == std::string_view::npos;
}

bool valid_remote(std::string_view remote) {
  // An empty remote address is accepted and stands for one that is not known.
  if (remote.empty()) return true;
  if (remote.size() > 128) return false;
  // Reading the bytes as unsigned keeps those of non-ASCII characters from being negative and so
  // counted as control characters.
  for (unsigned char c : remote) {
    if (c < 32 || c == 127) return false;
  }
  return splits_host_port(remote);
}

// Checks the pair together, for new requests, for mark_seen and for records read from the file, so
// what is written can also be read back.
bool valid_transport(std::string_view transport, std::string_view remote) {
  return (transport == "direct" || transport == "tor") && valid_remote(remote);
}

std::string stamp(TimePoint time) { return utc_timestamp(time); }

ordered_json optional_stamp(const std::optional<TimePoint>& time) {
  return time ? ordered_json(stamp(*time)) : ordered_json(nullptr);
}

// The stored form is the public form of device_json plus the token hashes. Unset values are
// written as null here, while device_json leaves its unset times out; Strict reads both the same
// way.
ordered_json record_json(const Registry::Record& record) {
  ordered_json value = device_json(record.device);
  value["tokenHash"] = record.token_hash;
  value["tokenPrevHash"] =
      record.token_prev_hash ? ordered_json(*record.token_prev_hash) : ordered_json(nullptr);
  value["prevValidUntil"] = optional_stamp(record.prev_valid_until);
  return value;
}

// Strict reading of one JSON object: every key must be one the record has, every value its
// type; a missing key or a null leaves the prepared value.
class Strict {
 public:
  // Keeps a reference to the object, so the JSON must outlive this reader. Unknown keys are
  // refused at once, before any field is read.
  Strict(const json& object, std::initializer_list<std::string_view> known) : object_(object) {
    if (!object.is_object()) throw RegistryError("decode device registry: expected an object");
    for (const auto& [key, value] : object.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        throw RegistryError("decode device registry: unknown field \"" + key + "\"");
      }
    }
  }

  // Gives nullptr for both a missing key and a null, which is how the readers below leave a field
  // as it was.
  const json* present(const char* key) const {
    auto found = object_.find(key);
    return found == object_.end() || found->is_null() ? nullptr : &*found;
  }

  void text(const char* key, std::string& field) const {
    if (const json* value = present(key)) {
      if (!value->is_string()) throw wrong(key);
      field = value->get<std::string>();
    }
  }
  void optional_text(const char* key, std::optional<std::string>& field) const {
    if (const json* value = present(key)) {
      if (!value->is_string()) throw wrong(key);
      field = value->get<std::string>();
    }
  }
  void boolean(const char* key, bool& field) const {
    if (const json* value = present(key)) {
      if (!value->is_boolean()) throw wrong(key);
      field = value->get<bool>();
    }
  }
  // Reads through an optional so that a missing time can be told from one that was read, and
  // leaves the field alone when there was none.
  void time(const char* key, TimePoint& field) const {
    std::optional<TimePoint> read;
    optional_time(key, read);
    if (read) field = *read;
  }
  void optional_time(const char* key, std::optional<TimePoint>& field) const {
    if (const json* value = present(key)) {
      if (!value->is_string()) throw wrong(key);
      auto parsed = parse_timestamp(value->get_ref<const std::string&>());
      if (!parsed) {
        throw RegistryError("decode device registry: field \"" + std::string(key) +
                            "\" is not an RFC 3339 time");
      }
      field = *parsed;
    }
  }

 private:
  static RegistryError wrong(const char* key) {
    return RegistryError("decode device registry: field \"" + std::string(key) +
                         "\" has the wrong type");
  }
  const json& object_;
};

// Checks names and types only. Whether the values make a usable record is decided by
// validate_records, once the whole list has been read.
Registry::Record read_record(const json& value) {
  Strict fields(value,
                {"id", "name", "model", "platform", "app", "deviceKey", "tokenIssuedAt",
                 "tokenRotatedAt", "pairedAt", "lastSeenAt", "lastTransport", "lastRemoteAddr",
                 "revoked", "revokedAt", "tokenHash", "tokenPrevHash", "prevValidUntil"});
  Registry::Record record;
  Device& device = record.device;
  fields.text("id", device.id);
  fields.text("name", device.name);
  fields.text("model", device.model);
  fields.text("platform", device.platform);
  fields.text("app", device.app);
  fields.text("deviceKey", device.device_key);
  fields.time("tokenIssuedAt", device.token_issued_at);
  fields.optional_time("tokenRotatedAt", device.token_rotated_at);
  fields.time("pairedAt", device.paired_at);
  fields.time("lastSeenAt", device.last_seen_at);
  fields.text("lastTransport", device.last_transport);
  fields.text("lastRemoteAddr", device.last_remote_addr);
  fields.boolean("revoked", device.revoked);
  fields.optional_time("revokedAt", device.revoked_at);
  fields.text("tokenHash", record.token_hash);
  fields.optional_text("tokenPrevHash", record.token_prev_hash);
  fields.optional_time("prevValidUntil", record.prev_valid_until);
  return record;
}

// One bad record fails the whole file instead of being dropped, so a damaged registry does not
// quietly lose a phone. Name, model, platform and app are not checked again here.
void validate_records(const std::vector<Registry::Record>& records) {
  std::set<std::string> ids;
  for (const auto& record : records) {
    const Device& device = record.device;
    bool derived = false;
    try {
      // The id must follow from the key, as it does when check_pair_request makes it, so a record
      // edited to carry another key no longer matches.
      derived = identity::derive_id(identity::Role::phone,
                                    identity::parse_public_key(device.device_key)) == device.id;
    } catch (const identity::IdentityError&) {
      derived = false;
    }
    // The id is inserted last, only for a record that passed the other two tests; insert reports
    // false when an earlier record had the same id.
    if (!derived || !valid_hash(record.token_hash) || !ids.insert(device.id).second) {
      throw RegistryError("device registry contains an invalid or duplicate record");
    }
    if (!valid_transport(device.last_transport, device.last_remote_addr)) {
      throw RegistryError("device registry contains an invalid last transport");
    }
    if (record.token_prev_hash && !valid_hash(*record.token_prev_hash)) {
      throw RegistryError("device registry contains an invalid previous token hash");
    }
  }
}

}  // namespace

// The view of a device without its token hashes. record_json builds on it, so a key added here
// also lands in the file and must be added to the list in read_record, or the next open refuses
// the file.
ordered_json device_json(const Device& device) {
  ordered_json value;
  value["id"] = device.id;
  value["name"] = device.name;
  value["model"] = device.model;
  value["platform"] = device.platform;
  value["app"] = device.app;
  value["deviceKey"] = device.device_key;
  value["tokenIssuedAt"] = stamp(device.token_issued_at);
  if (device.token_rotated_at) value["tokenRotatedAt"] = stamp(*device.token_rotated_at);
  value["pairedAt"] = stamp(device.paired_at);
  value["lastSeenAt"] = stamp(device.last_seen_at);
  value["lastTransport"] = device.last_transport;
  value["lastRemoteAddr"] = device.last_remote_addr;
  value["revoked"] = device.revoked;
  if (device.revoked_at) value["revokedAt"] = stamp(*device.revoked_at);
  return value;
}

// Needs no lock, as it looks only at the request. The id it returns comes from the public key, so
// the same key gives the same device again.
std::string check_pair_request(const PairRequest& request) {
  if (!valid_name(request.name, 48) || !valid_name(request.model, 64) ||
      !valid_platform(request.platform) || !valid_name(request.app, 32)) {
    throw RegistryError("invalid device identity");
  }
  std::string id;
  try {
    id = identity::derive_id(identity::Role::phone, identity::parse_public_key(request.public_key));
  } catch (const identity::IdentityError&) {
    throw RegistryError("invalid device public key");
  }
  if (!valid_transport(request.transport, request.remote_addr)) {
    throw RegistryError("invalid device transport or remote address");
  }
  return id;
}

// The inverse of parse_registry: the keys written here are the ones it accepts.
std::string registry_text(const Registry::File& file) {
  ordered_json value;
  value["version"] = file.version;
  value["desktop"] = {{"id", file.desktop.id},
                      {"name", file.desktop.name},
                      {"createdAt", stamp(file.desktop.created_at)}};
  ordered_json devices = ordered_json::array();
  for (const auto& record : file.devices) devices.push_back(record_json(record));
  value["devices"] = std::move(devices);
  std::string text;
  try {
    text = identity::html_safe_json(value, 2) + "\n";
  } catch (const std::exception& error) {
    throw RegistryError(std::string("encode device registry: ") + error.what());
  }
  // The same limit applies when reading, so a file that could not be opened again is not written
  // in the first place.
  if (text.size() > registry_limit) throw RegistryError("device registry exceeds 1 MiB");
  return text;
}

Registry::File parse_registry(std::string_view text, const DesktopIdentity& desktop) {
  if (text.size() > registry_limit) throw RegistryError("device registry exceeds 1 MiB");
  json value;
  try {
    // The scan bounds the nesting before the parser sees the text.
    std::size_t end = rpc::scan_value(text, 0);
    if (!rpc::only_space_after(text, end)) throw RegistryError("trailing data after the object");
    value = rpc::parse_json<json>(text);
  } catch (const std::exception& error) {
    throw RegistryError(std::string("decode device registry: ") + error.what());
  }
  if (!value.is_object()) throw RegistryError("decode device registry: expected an object");
  // A missing or null version stays 0 and is refused below as unsupported.
  long long version = 0;
  if (auto found = value.find("version"); found != value.end() && !found->is_null()) {
    if (!found->is_number_integer()) {
      throw RegistryError("decode device registry: field \"version\" has the wrong type");
    }
    // A value above INT64_MAX does not fit a long long; it becomes -1, which is refused like any
    // other unsupported version.
    version = found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX
                  ? -1
                  : found->get<long long>();
  }
  // Version 1 has its own error, with a message for people, because the remedy is theirs: pairing
  // the phones again.
  if (version == 1) {
    throw PairingError(
        "registry_legacy",
        "Os celulares vinculados em uma versão anterior do Quenda precisam ser pareados de novo.",
        "devices.json v1 is not supported; pair the phones again");
  }
  if (version != 2) {
    throw RegistryError("device registry version " + std::to_string(version) + " is not supported");
  }
  Registry::File file;
  file.desktop = desktop;
  // The keys are checked only after the version, so a file of another version is reported by its
  // number and not by some field unknown here.
  Strict top(value, {"version", "desktop", "devices"});
  // Starts as the expected id, so a file that does not name its desktop passes the comparison
  // below and only a different id is refused.
  std::string file_id = desktop.id;
  if (const json* stored = top.present("desktop")) {
    Strict fields(*stored, {"id", "name", "createdAt"});
    // The stored name is read just to check its type; the name given by the caller is the one
    // kept. The creation time is the opposite: a stored one replaces the caller's.
    std::string ignored_name;
    fields.text("id", file_id);
    fields.text("name", ignored_name);
    fields.time("createdAt", file.desktop.created_at);
  }
  auto devices = value.find("devices");
  bool listed = devices == value.end() || devices->is_array();
  if (devices != value.end() && !devices->is_null() && !devices->is_array()) {
    throw RegistryError("decode device registry: field \"devices\" has the wrong type");
  }
  // A file without the key has no devices, which is not an error.
  if (listed && devices != value.end()) {
    for (const auto& element : *devices) file.devices.push_back(read_record(element));
  }
  if (file_id != desktop.id || !listed) {
    throw RegistryError("device registry desktop identity does not match");
  }
  // Runs on the complete list because duplicate ids can only be seen across records.
  validate_records(file.devices);
  return file;
}

// An empty clock or random source is replaced by the system clock or the operating system's random
// bytes.
Registry::Registry(Paths paths, Clock clock, identity::RandomSource random)
    : paths_(std::move(paths)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      random_(random ? std::move(random) : identity::RandomSource(identity::os_random)) {}

std::shared_ptr<Registry> Registry::open(const DesktopIdentity& desktop, const Paths& paths,
                                         Clock clock, identity::RandomSource random) {
  // A creation time equal to TimePoint{} counts as not set.
  if (!identity::encoded_id(desktop.id, "d_", 16) || !valid_name(desktop.name, 48) ||
      desktop.created_at == TimePoint{}) {
    throw RegistryError("valid desktop identity is required");
  }
  std::shared_ptr<Registry> registry(new Registry(paths, std::move(clock), std::move(random)));
  registry->file_.desktop = desktop;
  std::optional<std::string> text;
  try {
    text = read_regular_file(paths.devices, registry_limit);
  } catch (const FileRefused& refused) {
    if (refused.why() == FileRefused::Why::too_large) {
      throw RegistryError("device registry exceeds 1 MiB");
    }
    throw RegistryError(std::string("read device registry: ") + refused.what());
  }
  // With no stored text the registry starts without phones. Nothing is written here; the file
  // appears with the first change.
  if (!text) return registry;
  registry->file_ = parse_registry(*text, desktop);
  registry->file_.desktop.name = desktop.name;
  return registry;
}

// The pointer leads into file_.devices. It stops being valid once that vector grows or is
// replaced, so callers use it under the same lock and not after restoring a copy.
Registry::Record* Registry::find_locked(std::string_view device_id) {
  for (auto& record : file_.devices) {
    if (record.device.id == device_id) return &record;
  }
  return nullptr;
}

// Makes a token of the form "qdt1.<device id>.<secret>", where 32 random bytes give a secret of 43
// characters. It does not touch file_: the caller stores the hash and hands the token on.
std::string Registry::issue_token_locked(const std::string& device_id, std::string& hash) {
  identity::Bytes secret(32);
  try {
    random_(secret);
  } catch (const std::exception& error) {
    throw RegistryError(std::string("create random pairing value: ") + error.what());
  }
  std::string token =
      std::string(token_prefix) + "." + device_id + "." + identity::base64url(secret);
  // The raw bytes are no longer needed once they are in the token text, so they do not stay behind
  // in freed memory.
  identity::wipe(secret);
  hash = token_hash(token);
  return token;
}

// Writes the whole registry, not just the changed record. The text is built first, so a registry
// over the size limit throws before the file is touched. Callers must restore file_ when this
// throws.
void Registry::persist_locked() { write_atomic(paths_, paths_.devices, registry_text(file_)); }

// The common path of changes to one record: find it, copy file_, apply the change, write. With
// active_only a revoked device is reported just like an unknown one. The change runs with the lock
// held and gets a single reading of the clock.
template <typename Change>
void Registry::update(std::string_view device_id, bool active_only, Change change) {
  std::lock_guard lock(mutex_);
  Record* record = find_locked(device_id);
  if (record == nullptr) {
    throw RegistryError(active_only ? "active device not found" : "device not found");
  }
  if (active_only && record->device.revoked) throw RegistryError("active device not found");
  // The copy is taken before the change, and record still points into file_ afterwards because
  // copying does not move its elements.
  File kept = file_;
  change(*record, clock_());
  try {
    persist_locked();
  } catch (...) {
    // Without this a failed write would leave a change that works until the next start and then
    // vanishes.
    file_ = std::move(kept);
    throw;
  }
}

// Pairing a known key again replaces its record: the old token and any previous one stop working,
// a revocation is lifted, and only the first pairing time is kept. An unknown key adds a record.
Paired Registry::pair(const PairRequest& request) {
  std::string id = check_pair_request(request);
  std::lock_guard lock(mutex_);
  TimePoint now = clock_();
  Record* existing = find_locked(id);
  Record record;
  // Issued before anything changes, so a failing random source leaves the registry as it was.
  std::string token = issue_token_locked(id, record.token_hash);
  // The values go by position and must follow the order of the fields in Device. The three uses of
  // now are the token issue, pairing and last seen times.
  record.device = {id,
                   request.name,
                   request.model,
                   request.platform,
                   request.app,
                   request.public_key,
                   now,
                   std::nullopt,
                   now,
                   now,
                   request.transport,
                   request.remote_addr,
                   false,
                   std::nullopt};
  if (existing != nullptr) record.device.paired_at = existing->device.paired_at;
  File kept = file_;
  if (existing != nullptr) {
    *existing = record;
  } else {
    file_.devices.push_back(record);
  }
  try {
    persist_locked();
  } catch (...) {
    file_ = std::move(kept);
    throw;
  }
  return {std::move(token), record.device};
}

// Does not change the registry; recording the contact is left to mark_seen. A malformed token, an
// unknown or revoked device and a wrong secret give the same empty answer.
std::optional<Device> Registry::authenticate(std::string_view token) {
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. A third would leave the borders between the parts unclear, and
  // none of the three parts may contain one.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // In "qdt1.dev_x.s" the dots are at 4 and 10, so the middle part starts at 5 and has 10 - 4 - 1
  // = 5 characters.
  std::string_view device_id = token.substr(first + 1, second - first - 1);
  if (token.substr(0, first) != token_prefix || !identity::encoded_id(device_id, "dev_", 16) ||
      !identity::canonical_base64url(token.substr(second + 1), 32)) {
    return std::nullopt;
  }
  // Hashed before the lock is taken, so other callers do not wait for it.
  std::string hash = token_hash(token);
  std::lock_guard lock(mutex_);
  Record* record = find_locked(device_id);
  // Revoking keeps the hashes in the record, so it is this test that stops a revoked phone whose
  // token still matches.
  if (record == nullptr || record->device.revoked) return std::nullopt;
  if (hashes_equal(hash, record->token_hash)) return record->device;
  // The token before the last rotation is still accepted, up to but not including
  // prev_valid_until.
  if (record->token_prev_hash && record->prev_valid_until && clock_() < *record->prev_valid_until &&
      hashes_equal(hash, *record->token_prev_hash)) {
    return record->device;
  }
  return std::nullopt;
}

void Registry::mark_seen(std::string_view device_id, std::string_view transport,
                         std::string_view remote_addr) {
  // Checked here because validate_records applies the same rule on reading: a bad value stored now
  // would make the whole file unreadable at the next open.
  if (!valid_transport(transport, remote_addr)) {
    throw RegistryError("invalid device transport or remote address");
  }
  // Each call rewrites the registry file, and a revoked device is refused rather than updated.
  update(device_id, true, [&](Record& record, TimePoint now) {
    record.device.last_seen_at = now;
    record.device.last_transport = transport;
    record.device.last_remote_addr = remote_addr;
  });
}

bool Registry::token_rotation_due(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  Record* record = find_locked(device_id);
  // A token is due from the very moment its lifetime ends. Being due does not invalidate it:
  // authenticate does not look at its age.
  return record != nullptr && !record->device.revoked &&
         !(clock_() < record->device.token_issued_at + token_lifetime);
}

// Replaces the token and keeps the old one usable for previous_token_validity, so a phone that has
// not yet received the new one is not locked out. Only one old token is kept: after rotating from
// A to B to C, B is the previous one and A is refused.
std::string Registry::rotate_token(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  Record* record = find_locked(device_id);
  if (record == nullptr || record->device.revoked) throw RegistryError("active device not found");
  std::string hash;
  std::string token = issue_token_locked(record->device.id, hash);
  File kept = file_;
  TimePoint now = clock_();
  // The current hash has to move to the previous slot before it is overwritten two lines below.
  record->token_prev_hash = record->token_hash;
  record->prev_valid_until = now + previous_token_validity;
  record->token_hash = hash;
  record->device.token_issued_at = now;
  record->device.token_rotated_at = now;
  try {
    persist_locked();
  } catch (...) {
    file_ = std::move(kept);
    throw;
  }
  // Returned only after the write succeeded, so a token handed out is also known after a restart.
  return token;
}

void Registry::request_token_rotation(std::string_view device_id) {
  // Setting the issue time back to the epoch makes the token look as old as it can, which is what
  // token_rotation_due tests. The current token goes on working until rotate_token runs.
  update(device_id, true, [](Record& record, TimePoint) { record.device.token_issued_at = {}; });
}

// The record stays, marked as revoked, until prune_revoked removes it. Revoking twice is not an
// error and keeps the first time, so the wait before pruning does not start over.
void Registry::revoke(std::string_view device_id) {
  update(device_id, false, [](Record& record, TimePoint now) {
    if (record.device.revoked) return;
    record.device.revoked = true;
    record.device.revoked_at = now;
  });
}

void Registry::rename(std::string_view device_id, std::string_view name) {
  // The same limit as at pairing. A revoked device may be renamed too, as active_only is false.
  if (!valid_name(name, 48)) throw RegistryError("invalid device name");
  update(device_id, false, [&](Record& record, TimePoint) { record.device.name = name; });
}

// Returns a copy, which stays usable after the lock is released and carries no token hashes.
// Revoked devices are found as well.
std::optional<Device> Registry::get(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  if (Record* record = find_locked(device_id)) return record->device;
  return std::nullopt;
}

// Copies of all devices, revoked ones included, in the order of the file; pairing again keeps a
// device's place.
std::vector<Device> Registry::list() {
  std::lock_guard lock(mutex_);
  std::vector<Device> devices;
  for (const auto& record : file_.devices) devices.push_back(record.device);
  return devices;
}

// Removes the devices revoked more than revoked_kept ago and returns how many there were. One
// revoked exactly at the limit stays, and so does one marked as revoked without a time, since its
// age is not known.
int Registry::prune_revoked() {
  std::lock_guard lock(mutex_);
  TimePoint limit = clock_() - revoked_kept;
  std::vector<Record> kept_records;
  for (const auto& record : file_.devices) {
    bool old =
        record.device.revoked && record.device.revoked_at && *record.device.revoked_at < limit;
    if (!old) kept_records.push_back(record);
  }
  // Counted before the list is moved into file_, when both sizes can still be compared.
  int removed = static_cast<int>(file_.devices.size() - kept_records.size());
  // With nothing to remove the file is not rewritten.
  if (removed == 0) return 0;
  File kept = file_;
  file_.devices = std::move(kept_records);
  try {
    persist_locked();
  } catch (...) {
    file_ = std::move(kept);
    throw;
  }
  return removed;
}

// Looks for an active device by the exact text of its key and gives its id. A revoked device is
// passed over as if it were not registered.
std::string Registry::registered_key(std::string_view key_text) {
  std::lock_guard lock(mutex_);
  for (const auto& record : file_.devices) {
    if (record.device.device_key == key_text && !record.device.revoked) return record.device.id;
  }
  return "";
}

// False means either an active device or a key that is not known at all; registered_key tells
// those two apart. After prune_revoked has removed a device, its key counts as unknown here.
bool Registry::revoked_key(std::string_view key_text) {
  std::lock_guard lock(mutex_);
  for (const auto& record : file_.devices) {
    if (record.device.device_key == key_text) return record.device.revoked;
  }
  return false;
}

}  // namespace quenda::tunnel::pairing
