/*
 * Converts between the in-memory usage maps and one JSON archive on disk. Loading is all or
 * nothing up to the parse: only an archive that reads whole has its entries filtered and marked
 * stale. Writing skips snapshots without windows, so such an account is absent after the next
 * load.
 */
#include "notch/usage/cache.h"

#include <system_error>

#include "lib/atomic_file.h"
#include "lib/read_file.h"

namespace quenda::notch {

namespace {

// Far above what any number of accounts writes; a larger file is not ours.
constexpr std::size_t kCacheFileLimit = 1 << 20;

}  // namespace

std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir) {
  return data_dir / "notch" / "usage.json";
}

StoredUsage load_usage_cache(const std::filesystem::path& file, std::uint64_t now_ms) {
  const RegularFileBytes bytes = read_regular_file(file, {.limit = kCacheFileLimit, .follow_links = false});
  if (!bytes.bytes) return {};
  std::optional<Archive> archive = archive_from_text(*bytes.bytes);
  if (!archive) return {};
  StoredUsage stored;
  for (ProviderSnapshot& snapshot : archive->snapshots) {
    snapshot.status = ProviderStatus::stale(snapshot.fetched_at_ms);
    // The key is copied out first, so the map does not take it from a snapshot that is being moved
    // from.
    std::string id = snapshot.id;
    stored.snapshots.insert_or_assign(std::move(id), std::move(snapshot));
  }
  for (const auto& [account, until] : archive->backoff) {
    if (until > now_ms) stored.backoff.emplace(account, until);
  }
  return stored;
}

void write_usage_cache(const std::filesystem::path& file, const std::map<std::string, ProviderSnapshot>& snapshots,
                       const std::map<std::string, std::uint64_t>& backoff) {
  Archive archive;
  for (const auto& [id, snapshot] : snapshots) {
    if (!snapshot.windows.empty()) archive.snapshots.push_back(snapshot);
  }
  archive.backoff = backoff;
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // The replace handler writes invalid UTF-8 as U+FFFD; the default handler would throw here.
  write_file_atomic(file, archive_json(archive).dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace quenda::notch
