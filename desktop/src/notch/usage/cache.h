// The usage cache file `usage.json` in the folder "notch" of the data folder: the last windows of
// every account that had any, and the back-off times of their providers. Read once at start, so
// the bar shows the last known figures before the first reading; rewritten after every collection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "notch/usage/records.h"

namespace quenda::notch {

// What the usage part of the notch state starts with.
struct StoredUsage {
  std::map<std::string, ProviderSnapshot> snapshots;  // by account id
  std::map<std::string, std::uint64_t> backoff;       // account id -> Unix ms
};

std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir);

// Reads `file` (usage_cache_path). Every snapshot comes back stale since its own fetchedAtMs,
// whatever status the file held, and a later snapshot of an id replaces an earlier one; back-off
// times not after `now_ms` are dropped. A missing, unreadable or oversized file, or one that breaks
// any reading rule, gives nothing at all.
StoredUsage load_usage_cache(const std::filesystem::path& file, std::uint64_t now_ms);

// Rewrites `file` (its folder is made when missing) with the snapshots that have windows, in
// ascending id order, and the whole back-off map, as two-space pretty JSON without a final line
// feed. The text reaches the disk in a temporary file beside it before a rename puts it in place,
// so `file` always holds a whole text. Failures leave the previous file and are not reported.
void write_usage_cache(const std::filesystem::path& file, const std::map<std::string, ProviderSnapshot>& snapshots,
                       const std::map<std::string, std::uint64_t>& backoff);

}  // namespace quenda::notch
