/*
 * Collects a folder's direct subfolders and sorts them in descending order; an error partway ends
 * the walk but keeps what was found.
 */
#include "lib/dir_paths.h"

#include <algorithm>
#include <functional>
#include <system_error>

namespace quenda {

std::vector<std::filesystem::path> list_dir_paths(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // Kept apart from `error`, so an unreadable entry is skipped without ending the walk.
    std::error_code type_error;
    const fs::file_status own = it->symlink_status(type_error);
    if (!type_error && own.type() == fs::file_type::directory) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end(), std::greater<>());
  return folders;
}

}  // namespace quenda
