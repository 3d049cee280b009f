// Reading the files of the program's own folders. Another program may have put anything at one of
// those paths: a symbolic link to a file elsewhere, a FIFO that never delivers a byte, a device
// that never ends, a folder, a file of gigabytes. Each is refused before it can redirect, block or
// flood the reader: the open follows no link and does not wait, the opened file must be a regular
// file, and no more than a stated number of bytes is ever read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "logx/fd.h"

namespace quenda::tunnel {

// A file that was not read; what() is "<path>: <reason>".
class FileRefused : public std::runtime_error {
 public:
  enum class Why { link, not_regular, too_large, unreadable };

  FileRefused(const std::filesystem::path& path, Why why, const std::string& reason);

  Why why() const noexcept { return why_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // "is a symbolic link", "is not a regular file (a FIFO)", "is larger than 1048576 bytes", ...
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::filesystem::path path_;
  Why why_;
  std::string reason_;
};

// A regular file opened for reading, in blocking mode, and what fstat said of it when it was
// opened.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens the regular file at `path` read-only, following no symbolic link in its last element and
// without waiting on a FIFO or a device; nullopt when nothing is at the path. Throws FileRefused
// for a link, anything that is not a regular file and a failure to open or examine it.
std::optional<OpenedFile> open_regular_file(const std::filesystem::path& path);

// The whole content of an opened file: the size fstat reported must be at most `limit` bytes, and
// a file that grew past it while being read is refused too. Throws FileRefused.
std::string read_opened_file(OpenedFile& file, const std::filesystem::path& path,
                             std::size_t limit);

// Both steps: the content of the regular file at `path`, or nullopt when there is none.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Where every refusal is told as it happens (the program logs it, naming the file and the reason);
// the caller still gets the exception. An empty function stops the reports.
void report_refused_files(std::function<void(const FileRefused&)> report);

}  // namespace quenda::tunnel
