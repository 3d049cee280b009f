/*
 * Reads the saved usage archive in one pass: the file's bytes are taken whole, parsed with a check
 * for repeated members, then checked and copied into an Archive. Parsing does not throw on bad
 * syntax; it yields a discarded value, which the loader turns into an empty archive just as it
 * does a failed check. The current time comes from the caller, so nothing here reads a clock.
 */
#include "notch/usage_cache.h"

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace quenda::notch {

namespace {

using Json = nlohmann::json;

// Parses `text` as one JSON value; a member given twice in any object is a failure.
Json parse_without_repeats(const std::string& text) {
  // One set of names for each object still open, innermost last, so the same name in two different
  // objects is not a repeat.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  Json value = Json::parse(
      text,
      [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        else if (event == Json::parse_event_t::object_end) keys.pop_back();
        else if (event == Json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        return true;
      },
      false);
  return repeated ? Json(Json::value_t::discarded) : value;
}

// May leave `out` half filled when it answers false, so the caller must then drop it.
bool read_archive(const Json& value, std::uint64_t now_ms, Archive& out) {
  if (!value.is_object()) return false;
  if (auto snapshots = value.find("snapshots"); snapshots != value.end()) {
    if (!snapshots->is_array()) return false;
    for (const Json& snapshot : *snapshots) {
      auto id = snapshot.is_object() ? snapshot.find("id") : snapshot.end();
      if (!snapshot.is_object() || id == snapshot.end() || !id->is_string()) return false;
      out.snapshots[id->get<std::string>()] = snapshot;
    }
  }
  if (auto backoff = value.find("backoff"); backoff != value.end()) {
    if (!backoff->is_object()) return false;
    for (const auto& [account, until] : backoff->items()) {
      if (!until.is_number_unsigned()) return false;
      // A time equal to `now_ms` is already over: with now at 1000, 1000 is dropped and 1001 kept.
      if (until.get<std::uint64_t>() > now_ms) out.backoff[account] = until.get<std::uint64_t>();
    }
  }
  return true;
}

}  // namespace

std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir) { return data_dir / "notch" / "usage.json"; }

Archive load_usage_cache(const std::filesystem::path& file, std::uint64_t now_ms) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text;
  try {
    // A folder opens, then fails to read: the stream reports that by throwing.
    text.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
  if (in.bad()) return {};
  const Json value = parse_without_repeats(text);
  Archive archive;
  if (value.is_discarded() || !read_archive(value, now_ms, archive)) return {};
  return archive;
}

}  // namespace quenda::notch
