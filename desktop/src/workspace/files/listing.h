// One folder as the explorer shows it: its entries with their kinds, sizes and times, folders
// first, clutter left out, cut to the page's limit after sorting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"
#include "workspace/files/entries.h"

namespace quenda::files {

inline constexpr std::uint64_t kDefaultListLimit = 2500;
inline constexpr std::uint64_t kMinListLimit = 50;
inline constexpr std::uint64_t kMaxListLimit = 20'000;

struct ListedEntry {
  std::string name;  // invalid UTF-8 as U+FFFD
  std::string path;  // display form of the folder joined with the name
  EntryKind kind = EntryKind::Other;  // the entry's own, a link not followed
  std::optional<EntryKind> target_kind;  // a readable link's target; none otherwise
  std::uint64_t size = 0;  // a link's target's; 0 when unreadable
  std::optional<std::uint64_t> modified_ms;
  bool hidden = false;  // the name begins with "."
};

struct DirListing {
  std::string path;
  std::vector<ListedEntry> entries;
  std::uint64_t total = 0;  // entries read, clutter left out, before the cut
  bool truncated = false;
};

// {path, entries: [{name, path, kind, targetKind, size, modifiedMs, hidden}], total, truncated}.
nlohmann::ordered_json dir_listing_json(const DirListing& listing);

// The folder `path_text` names, at most `limit` entries (2500 when absent, else clamped to 50 ..
// 20,000), cut after sorting: folder-like entries (folders and links to folders) first, then names
// by their Unicode lower-case form, then by the names themselves ("Readme" before "readme"). An
// entry that cannot be read is left out or listed with size 0 and no time.
Expected<DirListing> list_dir(std::string_view path_text, std::optional<std::uint64_t> limit);

}  // namespace quenda::files
