// Reads a page build folder: the top-level pages and the flat `assets` folder, nothing else.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace embed_pages {

struct DistFile {
  std::string key;              // "/index.html", "/assets/main-1a2b3c4d.js"
  std::filesystem::path source;
  std::string bytes;            // the file as read
};

// Every file of `dist`, sorted by key. Throws std::runtime_error naming the offending path for a
// symbolic link, a folder other than `assets` (or any folder inside it), anything that is not a
// regular file, a file that cannot be read, and a folder with no files at all.
std::vector<DistFile> read_dist(const std::filesystem::path& dist);

// The whole of a regular file (a symbolic link to one is followed). Throws std::runtime_error
// naming the file when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace embed_pages
