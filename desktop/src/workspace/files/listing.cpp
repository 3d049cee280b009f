/*
 * Reads one folder in a single pass, then sorts, then cuts. The cut has to come last: made
 * earlier, it would keep whichever entries the file system happened to deliver first. Metadata is
 * read by name relative to the open folder, and each entry carries its lower-cased name only until
 * the sort is done. dir_listing_json then writes the result in a fixed key order.
 */
#include "workspace/files/listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "lib/display_path.h"
#include "lib/lower_case.h"
#include "lib/utf8.h"
#include "workspace/files/paths.h"

namespace quenda::files {

namespace {

bool folder_like(const ListedEntry& entry) {
  // A dangling link has no target kind, so it sorts among the files.
  return entry.kind == EntryKind::Dir || entry.target_kind == EntryKind::Dir;
}

std::optional<EntryKind> kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_DIR: return EntryKind::Dir;
    case DT_REG: return EntryKind::File;
    case DT_LNK: return EntryKind::Symlink;
    // Nothing means the disk has to be asked, unlike Other, which is a settled answer.
    case DT_UNKNOWN: return std::nullopt;
    default: return EntryKind::Other;
  }
}

// An entry with its sort key, made once per entry rather than once per comparison.
struct Keyed {
  std::string lowered;
  ListedEntry entry;
};

}  // namespace

nlohmann::ordered_json dir_listing_json(const DirListing& listing) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ListedEntry& entry : listing.entries) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["name"] = entry.name;
    json["path"] = entry.path;
    json["kind"] = entry_kind_word(entry.kind);
    json["targetKind"] = entry_kind_json(entry.target_kind);
    json["size"] = entry.size;
    json["modifiedMs"] = entry.modified_ms ? nlohmann::ordered_json(*entry.modified_ms) : nullptr;
    json["hidden"] = entry.hidden;
    entries.push_back(std::move(json));
  }
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["path"] = listing.path;
  json["entries"] = std::move(entries);
  json["total"] = listing.total;
  json["truncated"] = listing.truncated;
  return json;
}

Expected<DirListing> list_dir(std::string_view path_text, std::optional<std::uint64_t> limit) {
  Expected<std::string> checked = require_absolute_path(path_text);
  if (!checked.ok()) return checked.error();
  const std::string& path = checked.value();
  const std::uint64_t cut = limit ? std::clamp(*limit, kMinListLimit, kMaxListLimit) : kDefaultListLimit;

  OpenFolder folder(path);
  if (!folder) return io_failure("native.error.listFolder", folder.error());
  const int folder_fd = folder.fd();

  DirListing listing;
  listing.path = display_path(path);
  std::vector<Keyed> kept;
  while (const dirent* raw = folder.next()) {
    const std::string_view name(raw->d_name);
    if (is_system_entry_name(name)) continue;
    // Counted before the metadata is read, so an entry left out below for want of a kind is still
    // in the total.
    ++listing.total;
    std::optional<EntryKind> kind = kind_of_dirent(raw->d_type);
    struct stat own {};
    bool own_read = false;
    // Without a kind the entry cannot be listed, so a failed read drops it. When the listing gave
    // the kind, a failed read only costs the size and time. A known link skips this read, as its
    // figures come from the target.
    if (!kind) {
      own_read = ::fstatat(folder_fd, raw->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
      if (!own_read) continue;
      kind = entry_kind_of(own.st_mode);
    } else if (*kind != EntryKind::Symlink) {
      own_read = ::fstatat(folder_fd, raw->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    }
    ListedEntry entry;
    entry.name = lossy_utf8(name);
    entry.path = display_path(join_path(path, name));
    entry.kind = *kind;
    if (entry.kind == EntryKind::Symlink) {
      struct stat target {};
      // Flag 0 follows the link. For a dangling one this fails, leaving no target kind, size 0 and
      // no time.
      if (::fstatat(folder_fd, raw->d_name, &target, 0) == 0) {
        entry.target_kind = entry_kind_of(target.st_mode);
        entry.size = static_cast<std::uint64_t>(target.st_size);
        entry.modified_ms = system_time_ms(target.st_mtim);
      }
    } else if (own_read) {
      entry.size = static_cast<std::uint64_t>(own.st_size);
      entry.modified_ms = system_time_ms(own.st_mtim);
    }
    entry.hidden = entry.name.starts_with('.');
    std::string lowered = lower_case(entry.name);
    kept.push_back({std::move(lowered), std::move(entry)});
  }

  // Names compare byte by byte, so "file10" comes before "file2". Names with different invalid
  // bytes can look the same once replaced; the stable sort keeps those in the order read.
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    if (folder_like(a.entry) != folder_like(b.entry)) return folder_like(a.entry);
    if (a.lowered != b.lowered) return a.lowered < b.lowered;
    return a.entry.name < b.entry.name;
  });
  // With 120 entries and a cut of 50, the first 50 stay and `total` still says 120; exactly 50
  // entries are not truncated.
  if (kept.size() > cut) {
    kept.resize(static_cast<std::size_t>(cut));
    listing.truncated = true;
  }
  listing.entries.reserve(kept.size());
  for (Keyed& keyed : kept) listing.entries.push_back(std::move(keyed.entry));
  return listing;
}

}  // namespace quenda::files
