// Keeping a file the program cannot read instead of writing over it: it is renamed aside, so the
// next save starts anew and the person can still look at (or mend) what was there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quenda {

// How many set-aside copies of one file are kept; older ones are removed.
inline constexpr std::size_t kDamagedCopiesKept = 3;

// Renames `file` (whatever it is: a file, a link, a FIFO, a folder) to
// "<name>.damaged-<YYYYMMDD-HHMMSS.mmm>" in its folder, removes the set-aside copies of it beyond
// the newest kDamagedCopiesKept, and logs "<file> ilegivel (<why>): guardado como <new name>".
// Answers the new path, or nothing (logged) when the rename failed.
std::optional<std::filesystem::path> set_damaged_file_aside(const std::filesystem::path& file, std::string_view why);

}  // namespace quenda
