/*
 * Turns file metadata into the records and JSON words the page reads, and sorts names into shown
 * or hidden, walked or skipped. stat_path checks the text first, reads the metadata and fills a
 * StatRecord through entry_kind_of and system_time_ms, which stat_record_json then writes out. The
 * name tests look at the name alone, never at the disk. Nothing here keeps state between calls.
 */
#include "workspace/files/entries.h"

#include <algorithm>
#include <cerrno>

#include "lib/display_path.h"
#include "workspace/files/paths.h"

namespace quenda::files {

namespace {

constexpr std::array<std::string_view, 10> kSystemEntryNames{
    ".DS_Store",   ".localized",      ".Spotlight-V100",         ".Trashes", ".fseventsd",
    ".TemporaryItems", ".DocumentRevisions-V100", ".apdisk", ".VolumeIcon.icns", "Icon\r"};

}  // namespace

std::string_view entry_kind_word(EntryKind kind) noexcept {
  switch (kind) {
    case EntryKind::Dir: return "dir";
    case EntryKind::File: return "file";
    case EntryKind::Symlink: return "symlink";
    case EntryKind::Other: return "other";
  }
  // Reached only by a value outside the four enumerators; the switch has no default.
  return "other";
}

// Symlink comes out only for a mode read without following links; a followed mode tells the
// target's kind.
EntryKind entry_kind_of(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

nlohmann::ordered_json entry_kind_json(std::optional<EntryKind> kind) {
  if (!kind) return nullptr;
  return entry_kind_word(*kind);
}

std::optional<std::uint64_t> system_time_ms(const struct timespec& time) noexcept {
  // Checked before the cast, which would turn a negative second count into a huge number. 1 s and
  // 999,999,999 ns give 1000 + 999 = 1999.
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

nlohmann::ordered_json stat_record_json(const StatRecord& record) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["path"] = record.path;
  json["exists"] = record.exists;
  json["kind"] = entry_kind_json(record.kind);
  json["size"] = record.size;
  json["modifiedMs"] = record.modified_ms ? nlohmann::ordered_json(*record.modified_ms) : nullptr;
  return json;
}

Expected<StatRecord> stat_path(std::string_view text) {
  Expected<std::string> path = require_absolute_path(text);
  if (!path.ok()) return path.error();
  StatRecord record;
  record.path = display_path(path.value());
  struct stat info {};
  if (::stat(path.value().c_str(), &info) != 0) {
    // Only ENOENT counts as missing. A path that runs through a regular file gives ENOTDIR and is
    // a failure.
    if (errno == ENOENT) return record;
    return io_failure("native.error.readFile", errno);
  }
  record.exists = true;
  record.kind = entry_kind_of(info.st_mode);
  record.size = static_cast<std::uint64_t>(info.st_size);
  record.modified_ms = system_time_ms(info.st_mtim);
  return record;
}

bool is_system_entry_name(std::string_view name) noexcept {
  if (std::find(kSystemEntryNames.begin(), kSystemEntryNames.end(), name) != kSystemEntryNames.end()) return true;
  return name.starts_with("._") || name == ".directory" || (name.size() >= 7 && name.starts_with(".Trash-"));
}

bool is_skipped_folder_name(std::string_view name, bool extra) noexcept {
  // Generic because the two tables differ in length and so in type.
  auto in = [name](const auto& table) { return std::find(table.begin(), table.end(), name) != table.end(); };
  return in(kSkippedFolderNames) || (extra && in(kExtraSkippedFolderNames));
}

}  // namespace quenda::files
