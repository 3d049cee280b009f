// Changing the file tree for the explorer: new folders and files, renames, copies and the trash.
// None of them replaces an entry that is already there.
#pragma once

#include <string_view>
#include <variant>

#include "lib/command_error.h"
#include "workspace/files/entries.h"

namespace quenda::files {

// Nesting levels a copy descends below its source at most.
inline constexpr int kMaxCopyDepth = 64;

// The folder and every missing folder above it; the record of the folder.
Expected<StatRecord> create_dir(std::string_view path_text);

// An empty file, made exclusively, and the missing folders above it; the record of the file.
Expected<StatRecord> create_file(std::string_view path_text);

// Renames or moves an entry within one file system; the record of `to_text`. An entry at `to_text`
// is never replaced, also one that appears after the check and, on a file system that tells case
// apart, one whose name differs from the source's in letter case only.
Expected<StatRecord> rename_entry(std::string_view from_text, std::string_view to_text);

// Copies a file (its permission bits kept), a symbolic link (made again with the same text) or a
// whole folder tree (64 levels at most) to a new place; the record of `to_text`. Only regular
// files are read: a FIFO, socket or device in the tree ends the copy without being opened.
Expected<StatRecord> copy_entry(std::string_view from_text, std::string_view to_text);

// Moves the entry itself (a link as a link) into the user's trash.
Expected<std::monostate> trash_entry(std::string_view path_text);

}  // namespace quenda::files
