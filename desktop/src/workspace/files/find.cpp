/*
 * Answers a typed query from an in-memory index of the project, walking the disk only when no
 * index young enough is held. A search checks the root, drops aged indexes, finds or builds the
 * one for this root, scores its entries, sorts and cuts them, and joins the survivors to the root
 * as this call spelled it. Building and scoring share one mutex, so a slow walk holds up searches
 * of other roots too. The index stores paths relative to the root, which lets different spellings
 * of that root use it.
 */
#include "workspace/files/find.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "lib/display_path.h"
#include "lib/lower_case.h"
#include "lib/utf8.h"
#include "lib/white_space.h"
#include "workspace/files/paths.h"

namespace quenda::files {

namespace {

constexpr std::uint64_t kDefaultLimit = 60;
constexpr std::uint64_t kLargestLimit = 500;

// The root as a map key: its named components, so "/p", "/p/" and "//p" share one index.
std::string root_key(std::string_view path) {
  // Empty parts and "." are dropped, so "/p/./q/" becomes "/p/q". ".." stays as written and links
  // are not resolved, so two such routes to one folder get separate indexes.
  std::string key;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return key.empty() ? "/" : key;
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entry's type without following links, from the listing when it tells, else from the disk.
std::optional<EntryKind> kind_of(int folder_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR: return EntryKind::Dir;
    case DT_REG: return EntryKind::File;
    // The file system did not give the type, so the disk is asked below. Links must not be
    // followed there: a link to a folder would count as a folder and be entered, and could lead
    // the walk in circles.
    case DT_UNKNOWN: break;
    default: return EntryKind::Symlink;
  }
  struct stat info {};
  if (::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return EntryKind::Dir;
  return S_ISREG(info.st_mode) ? EntryKind::File : EntryKind::Symlink;
}

bool is_searched_dot_folder(std::string_view name) {
  return std::find(kSearchedDotFolderNames.begin(), kSearchedDotFolderNames.end(), name) !=
         kSearchedDotFolderNames.end();
}

// Whether the bytes of `query` occur in `text` in order, each taken at its first place after the
// one before.
bool has_in_order(std::string_view text, std::string_view query) {
  // Taking the earliest place leaves the most text for the rest, so no match is missed. "smc" in
  // "src/main.cpp" is found at 0, 4 and 9.
  std::size_t at = 0;
  for (const char wanted : query) {
    at = text.find(wanted, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

// `cap` must not exceed `band`, or the unsigned subtraction wraps. A 12-byte name in the 800 band
// scores 788.
std::uint32_t less_capped(std::uint32_t band, std::size_t length, std::size_t cap) {
  return band - static_cast<std::uint32_t>(std::min(length, cap));
}

}  // namespace

nlohmann::ordered_json find_result_json(const FindResult& result) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const FindItem& item : result.items) {
    items.push_back({{"path", item.path}, {"relative", item.relative}, {"kind", entry_kind_word(item.kind)}});
  }
  return {{"root", result.root}, {"items", std::move(items)}, {"truncated", result.truncated}};
}

std::optional<std::uint32_t> score_find_match(std::string_view query, const FindIndexEntry& entry) {
  const std::string_view text = entry.lowered;
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name == query) return 1000;
  // From here down the tests run from strongest to weakest and the first hit decides. For a
  // non-empty query the caps keep the bands apart: 600 to 799, 400 to 599, 100 to 399 and 0 to 99,
  // so a long name never falls below a weaker kind of match.
  if (name.starts_with(query)) return less_capped(800, name.size(), 200);
  if (name.find(query) != std::string_view::npos) return less_capped(600, name.size(), 200);
  if (text.find(query) != std::string_view::npos) return less_capped(400, text.size(), 300);
  if (has_in_order(text, query)) return less_capped(100, text.size(), 100);
  return std::nullopt;
}

FindCache::FindCache(Clock now, std::size_t visit_limit) : now_(std::move(now)), visit_limit_(visit_limit) {}

// Waits for a running search. Aged indexes still count until the next search drops them.
std::size_t FindCache::indexes_held() {
  std::lock_guard lock(mutex_);
  return indexes_.size();
}

Expected<FindResult> FindCache::find(std::string_view root_text, std::string_view query_text,
                                     std::optional<std::uint64_t> limit) {
  Expected<std::string> checked = require_absolute_path(root_text);
  if (!checked.ok()) return std::move(checked.error());
  const std::string& root = checked.value();
  if (!is_folder(root)) return refusal(error_code::not_found, "native.error.projectFolderNotFound");

  // A limit of 0 becomes 1, and 9999 becomes 500.
  const std::size_t wanted =
      static_cast<std::size_t>(!limit ? kDefaultLimit : std::clamp<std::uint64_t>(*limit, 1, kLargestLimit));
  const std::string query = lower_case(trim_white_space(query_text));

  std::lock_guard lock(mutex_);
  // Read once the lock is held, so time spent waiting for another search counts towards an index's
  // age.
  const auto now = now_();
  // An index past its age is never used again: drop it, whichever root it belongs to.
  std::erase_if(indexes_, [&](const auto& held) { return now - held.second.built_at > kIndexAge; });
  const std::string key = root_key(root);
  auto held = indexes_.find(key);
  // A root that cannot be opened yields an empty index, which is kept like any other until it ages
  // out.
  if (held == indexes_.end()) held = indexes_.emplace(key, walk(root)).first;
  const FindIndex& index = held->second;

  struct Candidate {
    std::uint32_t score;
    // Points into the held index; valid because the lock keeps the map unchanged until the search
    // returns.
    const FindIndexEntry* entry;
  };
  std::vector<Candidate> candidates;
  // With no query the first `wanted` entries in walk order are taken, and only those are then
  // sorted by length: they are not the shortest paths of the whole index.
  if (query.empty()) {
    const std::size_t count = std::min(wanted, index.entries.size());
    for (std::size_t i = 0; i < count; ++i) candidates.push_back({0, &index.entries[i]});
  } else {
    for (const FindIndexEntry& entry : index.entries) {
      if (auto score = score_find_match(query, entry)) candidates.push_back({*score, &entry});
    }
  }
  // Equal scores go to the shorter path, and equal lengths keep walk order, which is why the sort
  // is stable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.entry->relative.size() < b.entry->relative.size();
  });
  candidates.resize(std::min(wanted, candidates.size()));

  FindResult result;
  result.root = display_path(root);
  result.truncated = index.truncated;
  // A root of "/" already ends in the separator; adding another would give "//etc".
  const std::string prefix = result.root.ends_with('/') ? result.root : result.root + '/';
  result.items.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    result.items.push_back({prefix + candidate.entry->relative, candidate.entry->relative, candidate.entry->kind});
  }
  return result;
}

// Last in, first out: each subtree is walked before the next, from the folder found last. Links
// are recorded and never entered; every delivered entry counts towards the visit limit, also
// those the rules leave out.
FindIndex FindCache::walk(const std::string& root) const {
  struct Folder {
    std::string path;
    std::string relative;  // raw bytes, empty for the root
  };
  FindIndex index;
  std::vector<Folder> stack{{root, {}}};
  // Counted across all folders, not per folder. With a limit of 60,000, exactly that many entries
  // is a full walk; one more marks the index truncated and ends both loops.
  std::size_t visits = 0;
  while (!stack.empty() && !index.truncated) {
    const Folder folder = std::move(stack.back());
    stack.pop_back();
    OpenFolder listing(folder.path);
    // An unreadable folder is passed over, but its own entry, recorded from its parent, stays.
    if (!listing) continue;
    while (const dirent* entry = listing.next()) {
      if (++visits > visit_limit_) {
        index.truncated = true;
        break;
      }
      const std::optional<EntryKind> kind = kind_of(listing.fd(), *entry);
      if (!kind) continue;
      const std::string_view name(entry->d_name);
      if (is_valid_utf8(name) ? is_system_entry_name(name) : is_system_entry_name(lossy_utf8(name))) continue;
      // These rules hold for folders only, and a folder they skip is not recorded either. A file
      // named "build" or ".env" is still indexed.
      if (*kind == EntryKind::Dir &&
          (is_skipped_folder_name(name, false) || (name.starts_with('.') && !is_searched_dot_folder(name)))) {
        continue;
      }
      std::string relative = folder.relative.empty() ? std::string(name) : folder.relative + '/' + std::string(name);
      // The raw bytes go on the stack, since the display form may not name the folder on disk.
      if (*kind == EntryKind::Dir) stack.push_back({join_path(folder.path, name), relative});
      std::string shown = is_valid_utf8(relative) && relative.find('\\') == std::string::npos
                              ? relative
                              : display_path(std::filesystem::path(relative));
      std::string lowered = lower_case(shown);
      index.entries.push_back({std::move(shown), std::move(lowered), *kind});
    }
  }
  // Stamped after the walk, so a slow walk does not use up the index's own lifetime.
  index.built_at = now_();
  return index;
}

}  // namespace quenda::files
