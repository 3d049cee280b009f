// The usage cache file `usage.json` in the folder "notch" of the data folder: the last usage
// figures of every account and the back-off times of their providers, read once at start so the
// bar shows the last known figures before the first reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace quenda::notch {

struct Archive {
  // By account id. Each is the snapshot's JSON object as the file holds it, with at least its
  // text `id`; the typed record comes with the usage readers.
  std::map<std::string, nlohmann::json> snapshots;
  // Account id to the Unix time in milliseconds before which its provider is not asked again.
  std::map<std::string, std::uint64_t> backoff;
};

std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir);

// Reads the archive; a missing, unreadable or malformed file (a member given twice, a null
// `snapshots` or `backoff`, a snapshot without a text id, a back-off time that is not a whole
// non-negative number, anything after the value) gives an empty archive. Back-off times not after
// `now_ms` are dropped; a later snapshot of the same id replaces an earlier one.
Archive load_usage_cache(const std::filesystem::path& file, std::uint64_t now_ms);

}  // namespace quenda::notch
