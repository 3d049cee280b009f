// Reading a whole small file without exceptions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace quenda {

// The file's bytes, or nothing when it cannot be opened or read or holds more than `limit` bytes.
// Files under /proc fail with ESRCH once their process is gone, and a folder fails with EISDIR;
// both are an answer here, never an exception.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quenda
