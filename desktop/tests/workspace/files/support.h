// Real files in a temporary folder for the workspace file tests, and the failure texts the
// commands build, so a test names the catalogue key rather than its words.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "i18n/catalog.h"
#include "lib/command_error.h"

namespace quenda::files::testing {

namespace fs = std::filesystem;

// A fresh folder, by its canonical path, removed with everything in it at the end (folders the
// test made unreadable included).
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quenda-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // Each folder is opened up when it is reached, before the walk goes into it.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); !ignored && it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    ignored.clear();
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }
  // Writes `relative` (its folders made) and answers its path.
  fs::path write(const fs::path& relative, std::string_view bytes) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

 private:
  fs::path path_;
};

inline std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

inline mode_t creation_mask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The message of an I/O failure of `error` under the catalogue text of `key`.
inline std::string io_message(std::string_view key, int error) {
  return i18n::tr(key) + ": " + std::error_code(error, std::system_category()).message() + " (os error " +
         std::to_string(error) + ")";
}

// The failure's code and message, or a failed check when the outcome is a value.
template <class T>
CommandError failure_of(const Expected<T>& outcome) {
  if (outcome.ok()) {
    ADD_FAILURE() << "succeeded where a failure was expected";
    return {};
  }
  return outcome.error();
}

template <class T>
const T& value_of(const Expected<T>& outcome) {
  if (!outcome.ok()) {
    ADD_FAILURE() << outcome.error().code << ": " << outcome.error().message;
    static const T none{};
    return none;
  }
  return outcome.value();
}

}  // namespace quenda::files::testing
