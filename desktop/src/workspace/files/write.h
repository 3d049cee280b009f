// Saving the editor's text. A save never leaves the file half written: the text goes to a new file
// beside the one the path finally names (links followed), takes its permission bits and owner, is
// flushed to the disk and then renamed over it, so a write that fails (a full disk, an I/O error, a
// size limit) leaves the old content whole. Other names of the file (hard links) keep the old
// content; a watcher of the path sees the file replaced. Only where no file can be made in that
// folder, or the owner cannot be kept, is the file written in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"

namespace quenda::files {

struct SavedFile {
  std::string path;  // display form
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
};

// {path, size, modifiedMs}, in that order.
nlohmann::ordered_json saved_file_json(const SavedFile& file);

// Writes `content` as the whole new content of the file `path_text` names, creating it (bits 0666
// less the umask) when missing; missing folders are not made. With `expected_modified_ms`, a file
// whose modification time differs from it, or is unknown, is not written ("conflict"); a file that
// is gone is saved all the same.
Expected<SavedFile> write_text_file(std::string_view path_text, std::string_view content,
                                    std::optional<std::uint64_t> expected_modified_ms);

}  // namespace quenda::files
