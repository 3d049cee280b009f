// Quick open: the entries of a project found by name while the user types. A root is walked once
// into an index of relative paths, kept for 20 seconds and scored against each query.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"
#include "workspace/files/entries.h"

namespace quenda::files {

// Folder names beginning with a dot that the quick-open walk still enters.
inline constexpr std::array<std::string_view, 6> kSearchedDotFolderNames{".github", ".vscode", ".claude",
                                                                          ".codex",  ".agents", ".ia"};

struct FindIndexEntry {
  std::string relative;  // display form, names joined by "/", no leading slash
  std::string lowered;   // `relative` lower-cased, what scoring reads
  EntryKind kind = EntryKind::File;  // Dir, File or Symlink (anything not a folder or file)
};

struct FindIndex {
  std::vector<FindIndexEntry> entries;  // walk order
  std::chrono::steady_clock::time_point built_at;
  bool truncated = false;  // the walk stopped at the visit limit
};

struct FindItem {
  std::string path;  // display form of the root joined with `relative`
  std::string relative;
  EntryKind kind = EntryKind::File;
};

struct FindResult {
  std::string root;  // display form of the trimmed root
  std::vector<FindItem> items;
  bool truncated = false;  // the index's flag, not whether matches were cut
};

// {root, items: [{path, relative, kind}], truncated}, in that order.
nlohmann::ordered_json find_result_json(const FindResult& result);

// The score of `entry` for the lower-cased `query`, higher for better; nothing when it does not
// match. The name (after the last "/") equal to the query 1000; beginning with it 800, containing
// it 600, the path containing it 400, the query's bytes in order in the path 100, each of the lower
// ones less the length of what it looked at (capped at 200, 200, 300 and 100 bytes).
std::optional<std::uint32_t> score_find_match(std::string_view query, const FindIndexEntry& entry);

// The indexes of the roots searched lately, behind one lock held for a whole search.
class FindCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kVisitLimit = 60'000;
  static constexpr std::chrono::seconds kIndexAge{20};

  // `now` is the monotonic clock the index ages on; `visit_limit` the entries one walk reads.
  explicit FindCache(Clock now = &std::chrono::steady_clock::now, std::size_t visit_limit = kVisitLimit);

  // The best entries under `root` for `query`, at most `limit` of them (60 when absent, at least
  // 1, at most 500). Fails on the path check and with "not_found" when the root is no folder,
  // which is checked on every call, also when its index is cached.
  Expected<FindResult> find(std::string_view root, std::string_view query, std::optional<std::uint64_t> limit);

  // How many roots have an index held.
  std::size_t indexes_held();

 private:
  FindIndex walk(const std::string& root) const;

  Clock now_;
  std::size_t visit_limit_;
  std::mutex mutex_;
  std::map<std::string, FindIndex> indexes_;  // by the root's component form
};

}  // namespace quenda::files
