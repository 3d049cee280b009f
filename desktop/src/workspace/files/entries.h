// The kinds and records of file-system entries in workspace answers, and the names the workspace
// never shows or enters.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"

namespace quenda::files {

enum class EntryKind { Dir, File, Symlink, Other };

// "dir", "file", "symlink" or "other".
std::string_view entry_kind_word(EntryKind kind) noexcept;
// The kind of an entry of mode `mode` (sockets, pipes and devices are Other).
EntryKind entry_kind_of(mode_t mode) noexcept;
// null for none.
nlohmann::ordered_json entry_kind_json(std::optional<EntryKind> kind);

// Milliseconds since the Unix epoch, rounded down; nothing for a time before it.
std::optional<std::uint64_t> system_time_ms(const struct timespec& time) noexcept;

// One path as the page sees it.
struct StatRecord {
  std::string path;                        // display form
  bool exists = false;
  std::optional<EntryKind> kind;           // none when it does not exist
  std::uint64_t size = 0;                  // 0 when it does not exist
  std::optional<std::uint64_t> modified_ms;  // none when it does not exist or the time is unknown
};

// {path, exists, kind, size, modifiedMs}, in that order.
nlohmann::ordered_json stat_record_json(const StatRecord& record);

// The record of the path `text` names, links followed: a missing path (a dangling link among them)
// is a record with `exists` false, not a failure. Fails on the path check, or with the context
// "native.error.readFile" when the metadata cannot be read for another reason.
Expected<StatRecord> stat_path(std::string_view text);

// Operating-system clutter that listings never show: ".DS_Store" and its kin, "Icon\r", "._*",
// ".directory" and ".Trash-*". Exact and case-sensitive.
bool is_system_entry_name(std::string_view name) noexcept;

// Folders that walks of a project never enter, compared with a folder's own name exactly, case
// included. Each walk says which tables it uses.
inline constexpr std::array<std::string_view, 28> kSkippedFolderNames{
    ".git",         "node_modules", "target",       "dist",          "build",         ".venv",   "venv",
    "__pycache__",  ".next",        ".nuxt",        ".cache",        ".runtime",      "Pods",    "DerivedData",
    ".turbo",       ".parcel-cache", "coverage",    ".gradle",       ".idea",         ".mypy_cache",
    ".pytest_cache", ".ruff_cache", ".svelte-kit",  ".angular",      "vendor",        ".terraform", ".tox",
    "site-packages"};
inline constexpr std::array<std::string_view, 23> kExtraSkippedFolderNames{
    ".dev-browser-panel", ".expo",   ".yarn",  ".pnpm-store", ".pnpm",   ".dart_tool", ".bundle",
    ".serverless",        ".aws-sam", ".vercel", ".netlify",  ".docusaurus", ".vite",  ".nx",
    ".output",            ".build",  ".swiftpm", ".ipynb_checkpoints", ".sass-cache", ".history",
    ".trash",             ".stversions", ".Trash"};

// Whether `name` is in kSkippedFolderNames, or with `extra` in either table.
bool is_skipped_folder_name(std::string_view name, bool extra) noexcept;

}  // namespace quenda::files
