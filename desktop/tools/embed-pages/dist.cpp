/*
 * Collects the files of a built page folder and stops at the first entry that does not belong
 * there. read_dist() lists the folder, classifies each entry, goes one level down into `assets`,
 * sorts by key and only then loads the contents. The failures it detects go through one helper, so
 * their messages begin with the path concerned.
 */
#include "dist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace embed_pages {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const fs::path& path, std::string_view why) {
  throw std::runtime_error(path.string() + ": " + std::string(why));
}

std::vector<fs::directory_entry> list_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) refuse(folder, "cannot read the folder: " + error.message());
  std::vector<fs::directory_entry> entries;
  // A failed increment turns the iterator into the end iterator, so the loop just stops; the check
  // after it keeps a half-read listing from passing as complete.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    entries.push_back(*it);
  }
  if (error) refuse(folder, "cannot read the folder: " + error.message());
  return entries;
}

// What may sit in the page folder: regular files, and a plain folder only where `allow_assets`.
enum class Kind { file, assets_folder };

Kind classify(const fs::directory_entry& entry, bool allow_assets) {
  std::error_code error;
  // Looks at the entry itself: fs::status() would follow a link and report its target, and the
  // link test below would never match.
  const fs::file_status status = entry.symlink_status(error);
  if (error) refuse(entry.path(), "cannot inspect it: " + error.message());
  if (fs::is_symlink(status)) {
    refuse(entry.path(), "is a symbolic link; the page store takes regular files only");
  }
  if (fs::is_directory(status)) {
    if (allow_assets && entry.path().filename() == "assets") return Kind::assets_folder;
    refuse(entry.path(), "is a nested folder; only the flat folder `assets` may hold page files");
  }
  if (!fs::is_regular_file(status)) refuse(entry.path(), "is not a regular file");
  return Kind::file;
}

}  // namespace

std::string read_file(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (error) refuse(file, "cannot read it: " + error.message());
  if (!fs::is_regular_file(status)) refuse(file, "is not a regular file");
  std::ifstream in(file, std::ios::binary);
  if (!in) refuse(file, std::string("cannot open it: ") + std::strerror(errno));
  std::ostringstream bytes;
  // An empty file sets failbit on `bytes` because nothing was inserted. The check below asks for
  // bad() only, so such a file yields an empty string.
  bytes << in.rdbuf();
  if (in.bad() || bytes.bad()) refuse(file, "cannot read it");
  return std::move(bytes).str();
}

std::vector<DistFile> read_dist(const fs::path& dist) {
  std::error_code error;
  if (!fs::is_directory(dist, error)) {
    refuse(dist, error ? "cannot read the folder: " + error.message() : "is not a folder");
  }
  std::vector<DistFile> files;
  for (const auto& entry : list_folder(dist)) {
    if (classify(entry, true) == Kind::file) {
      files.push_back({"/" + entry.path().filename().string(), entry.path(), {}});
      continue;
    }
    for (const auto& asset : list_folder(entry.path())) {
      // Called for its refusals alone: with `false` even a folder named `assets` is rejected, so
      // whatever returns is a regular file.
      classify(asset, false);
      files.push_back({"/assets/" + asset.path().filename().string(), asset.path(), {}});
    }
  }
  if (files.empty()) refuse(dist, "holds no page files");
  // Directory order is unspecified; sorting makes the result the same on each run.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (auto& file : files) file.bytes = read_file(file.source);
  return files;
}

}  // namespace embed_pages
