/*
 * Turns usage records into JSON and back. The writers nest from archive to snapshot to window and
 * status, and the readers follow the same shape, checking each value's type before taking it. A
 * reader that meets a broken rule throws Unreadable, which the two public read functions catch and
 * turn into none, so no half-read record gets out. Two tables of names serve both directions, so a
 * kind or fidelity is written with the word it is read by.
 */
#include "notch/usage/records.h"

#include <cmath>

#include "lib/strict_json.h"

namespace quenda::notch {

namespace {

using Kind = ProviderStatus::Kind;

// Searched by kind when writing and by text when reading. A new Kind needs a row here: without one
// status_kind_text would write it as "ok", and the next read would take it for a healthy status.
constexpr std::pair<Kind, std::string_view> kind_texts[] = {
    {Kind::Ok, "ok"},
    {Kind::Stale, "stale"},
    {Kind::NeedsAuth, "needsAuth"},
    {Kind::SignedOutByOwner, "signedOutByOwner"},
    {Kind::AccessDenied, "accessDenied"},
    {Kind::Unsupported, "unsupported"},
    {Kind::Error, "error"},
};

constexpr std::pair<Fidelity, std::string_view> fidelity_texts[] = {
    {Fidelity::Official, "official"},
    {Fidelity::Derived, "derived"},
    {Fidelity::Manual, "manual"},
};

void put_optional(Json& object, const char* key, const std::optional<std::string>& text) {
  if (text) object[key] = *text;
}

void put_optional(Json& object, const char* key, const std::optional<std::uint64_t>& number) {
  if (number) object[key] = *number;
}

// A record that breaks the reading rules; caught once, at the top of a read.
struct Unreadable {};

// Returns its argument, so a reader can check and bind in one line. The reference points into the
// caller's tree, which must outlive it.
const Json& object_of(const Json& value) {
  if (!value.is_object()) throw Unreadable{};
  return value;
}

// The pointer leads into `object` and holds only while that value is neither changed nor
// destroyed.
const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member that is present but null passes here and then fails the type check of the caller, so
// null does not stand in for a required value.
const Json& required(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) throw Unreadable{};
  return *value;
}

std::string text_of(const Json& value) {
  if (!value.is_string()) throw Unreadable{};
  return value.get<std::string>();
}

// The test is on the stored type, not the value. A Json built in code from a signed integer is
// refused even when positive, so times must be put in as unsigned, as the writers below do.
std::uint64_t time_of(const Json& value) {
  if (!value.is_number_unsigned()) throw Unreadable{};
  return value.get<std::uint64_t>();
}

std::string required_text(const Json& object, const char* key) { return text_of(required(object, key)); }

// Absent or null: none.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return text_of(*value);
}

std::optional<std::uint64_t> optional_time(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return time_of(*value);
}

LimitWindow read_window(const Json& value) {
  const Json& object = object_of(value);
  LimitWindow window;
  window.id = required_text(object, "id");
  window.group = optional_text(object, "group");
  window.label = required_text(object, "label");
  // Null reads as none, which is how a fraction that was not finite comes back after window_json
  // wrote it. An integer such as 1 is accepted and becomes 1.0.
  if (const Json* used = member(object, "usedFraction"); used != nullptr && !used->is_null()) {
    if (!used->is_number()) throw Unreadable{};
    window.used_fraction = used->get<double>();
  }
  window.resets_at_ms = optional_time(object, "resetsAtMs");
  window.duration_ms = optional_time(object, "durationMs");
  return window;
}

ProviderStatus read_status(const Json& value) {
  const Json& object = object_of(value);
  const std::string kind = required_text(object, "kind");
  for (const auto& [known, text] : kind_texts) {
    if (kind != text) continue;
    ProviderStatus status = ProviderStatus::of(known);
    // Extra members are demanded just for the kinds that carry them, matching status_json. An "ok"
    // status with a "sinceMs" is still read, and that member is ignored. Change both functions
    // together, or written records stop being readable.
    if (known == Kind::Stale) status.since_ms = time_of(required(object, "sinceMs"));
    if (known == Kind::Unsupported || known == Kind::Error) status.message = required_text(object, "message");
    if (known == Kind::Error) status.detail = optional_text(object, "detail");
    return status;
  }
  throw Unreadable{};
}

Fidelity read_fidelity(const Json& value) {
  const std::string text = text_of(value);
  for (const auto& [fidelity, name] : fidelity_texts) {
    if (text == name) return fidelity;
  }
  throw Unreadable{};
}

ProviderSnapshot read_snapshot(const Json& value) {
  const Json& object = object_of(value);
  ProviderSnapshot snapshot;
  snapshot.id = required_text(object, "id");
  snapshot.provider = required_text(object, "provider");
  snapshot.label = required_text(object, "label");
  snapshot.account = optional_text(object, "account");
  snapshot.config_dir = required_text(object, "configDir");
  snapshot.plan = optional_text(object, "plan");
  snapshot.fidelity = read_fidelity(required(object, "fidelity"));
  snapshot.status = read_status(required(object, "status"));
  const Json& windows = required(object, "windows");
  if (!windows.is_array()) throw Unreadable{};
  // One bad window throws out of the loop and so rejects the entire snapshot.
  for (const Json& window : windows) snapshot.windows.push_back(read_window(window));
  snapshot.headline_id = optional_text(object, "headlineId");
  snapshot.weekly_id = optional_text(object, "weeklyId");
  snapshot.fetched_at_ms = time_of(required(object, "fetchedAtMs"));
  snapshot.source = optional_text(object, "source");
  return snapshot;
}

// Both members may be missing, so "{}" gives an empty archive. A null in place of either is
// refused, because it is neither an array nor an object.
Archive read_archive(const Json& value) {
  const Json& object = object_of(value);
  Archive archive;
  if (const Json* snapshots = member(object, "snapshots")) {
    if (!snapshots->is_array()) throw Unreadable{};
    for (const Json& snapshot : *snapshots) archive.snapshots.push_back(read_snapshot(snapshot));
  }
  if (const Json* backoff = member(object, "backoff")) {
    if (!backoff->is_object()) throw Unreadable{};
    for (const auto& [account, until] : backoff->items()) archive.backoff[account] = time_of(until);
  }
  return archive;
}

}  // namespace

// The final return covers a value outside the table, since a noexcept function cannot report it by
// throwing.
std::string_view fidelity_text(Fidelity fidelity) noexcept {
  for (const auto& [known, text] : fidelity_texts) {
    if (known == fidelity) return text;
  }
  return "official";
}

std::string_view status_kind_text(ProviderStatus::Kind kind) noexcept {
  for (const auto& [known, text] : kind_texts) {
    if (known == kind) return text;
  }
  return "ok";
}

Json window_json(const LimitWindow& window) {
  Json object = Json::object();
  object["id"] = window.id;
  put_optional(object, "group", window.group);
  object["label"] = window.label;
  if (window.used_fraction) {
    // An unknown fraction leaves the member out, while NaN or infinity becomes null, because JSON
    // has no number for them. Both branches are made Json so that the conditional has one type.
    object["usedFraction"] = std::isfinite(*window.used_fraction) ? Json(*window.used_fraction) : Json(nullptr);
  }
  put_optional(object, "resetsAtMs", window.resets_at_ms);
  put_optional(object, "durationMs", window.duration_ms);
  return object;
}

Json status_json(const ProviderStatus& status) {
  Json object = Json::object();
  object["kind"] = status_kind_text(status.kind);
  if (status.kind == Kind::Stale) object["sinceMs"] = status.since_ms;
  if (status.kind == Kind::Unsupported || status.kind == Kind::Error) object["message"] = status.message;
  if (status.kind == Kind::Error) put_optional(object, "detail", status.detail);
  return object;
}

// Json is the ordered variant, so the order of these assignments is the order of members in the
// output. Moving a line changes the text of the file and of what the page gets.
Json snapshot_json(const ProviderSnapshot& snapshot) {
  Json object = Json::object();
  object["id"] = snapshot.id;
  object["provider"] = snapshot.provider;
  object["label"] = snapshot.label;
  put_optional(object, "account", snapshot.account);
  object["configDir"] = snapshot.config_dir;
  put_optional(object, "plan", snapshot.plan);
  object["fidelity"] = fidelity_text(snapshot.fidelity);
  object["status"] = status_json(snapshot.status);
  Json windows = Json::array();
  for (const LimitWindow& window : snapshot.windows) windows.push_back(window_json(window));
  object["windows"] = std::move(windows);
  put_optional(object, "headlineId", snapshot.headline_id);
  put_optional(object, "weeklyId", snapshot.weekly_id);
  object["fetchedAtMs"] = snapshot.fetched_at_ms;
  put_optional(object, "source", snapshot.source);
  return object;
}

Json snapshot_list_json(const std::vector<ProviderSnapshot>& snapshots) {
  Json list = Json::array();
  for (const ProviderSnapshot& snapshot : snapshots) list.push_back(snapshot_json(snapshot));
  return list;
}

// Both members are written even when empty, as [] and {}. Account ids become the member names of
// "backoff", which read_archive turns back into map keys.
Json archive_json(const Archive& archive) {
  Json object = Json::object();
  object["snapshots"] = snapshot_list_json(archive.snapshots);
  Json backoff = Json::object();
  for (const auto& [account, until] : archive.backoff) backoff[account] = until;
  object["backoff"] = std::move(backoff);
  return object;
}

std::optional<ProviderSnapshot> snapshot_from_json(const Json& value) {
  try {
    // Only Unreadable is caught; other exceptions, such as a failed allocation, pass on to the
    // caller.
    return read_snapshot(value);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

std::optional<Archive> archive_from_text(std::string_view text) {
  const std::optional<Json> value = parse_json_without_repeated_keys(text);
  if (!value) return std::nullopt;
  try {
    // A single unreadable snapshot costs the full archive, including the back-off times, so a
    // caller that gets none has no record of accounts that must wait.
    return read_archive(*value);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

ProviderSnapshot placeholder_snapshot(const AgentAccount& account, ProviderStatus status) {
  // Members not set below keep their defaults: headline, weekly window and source are none, and
  // fetched_at_ms stays 0, which marks an account without a reading.
  ProviderSnapshot snapshot;
  snapshot.id = account.id;
  snapshot.provider = agent_word(account.provider);
  snapshot.label = account.label;
  snapshot.account = account.account;
  snapshot.config_dir = account.config_dir;
  snapshot.plan = account.plan;
  snapshot.fidelity = Fidelity::Official;
  snapshot.status = std::move(status);
  return snapshot;
}

}  // namespace quenda::notch
