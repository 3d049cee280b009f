/*
 * Opens a path without following a final link or waiting, judges the descriptor it got rather than
 * the path, then reads it into one bounded buffer. read_regular_file joins the two steps and
 * passes a missing file on as nullopt, while refusals go through refuse, which reports and then
 * throws. The report function is shared by the whole process and guarded by report_mutex.
 */
#include "logx/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace quenda::tunnel {

namespace fs = std::filesystem;

namespace {

std::mutex report_mutex;
std::function<void(const FileRefused&)> current_report;

[[noreturn]] void refuse(const fs::path& path, FileRefused::Why why, const std::string& reason) {
  FileRefused refused(path, why, reason);
  // The function is copied under the lock and called after it is released, so a report may itself
  // call report_refused_files or meet another refused file without deadlocking. An exception from
  // the report would reach the caller in place of the FileRefused.
  std::function<void(const FileRefused&)> report;
  {
    std::lock_guard lock(report_mutex);
    report = current_report;
  }
  if (report) report(refused);
  throw refused;
}

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

std::string cause(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

FileRefused::FileRefused(const fs::path& path, Why why, const std::string& reason)
    : std::runtime_error(path.native() + ": " + reason), path_(path), why_(why), reason_(reason) {}

std::optional<OpenedFile> open_regular_file(const fs::path& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer (or of a device) from waiting; O_NOCTTY
  // keeps a terminal from becoming ours.
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) refuse(path, FileRefused::Why::link, "is a symbolic link");
    refuse(path, FileRefused::Why::unreadable, cause("cannot be opened", errno));
  }
  // fstat asks about the descriptor already held, so replacing the file at the path from here on
  // cannot change which file is checked and read.
  if (::fstat(file.fd.get(), &file.info) != 0) {
    refuse(path, FileRefused::Why::unreadable, cause("cannot be examined", errno));
  }
  if (!S_ISREG(file.info.st_mode)) {
    refuse(path, FileRefused::Why::not_regular,
           "is not a regular file (" + kind_of(file.info.st_mode) + ")");
  }
  // Non-blocking mode served the open alone; the other status flags are kept as they were.
  int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    refuse(path, FileRefused::Why::unreadable, cause("cannot be set to blocking reads", errno));
  }
  return file;
}

std::string read_opened_file(OpenedFile& file, const fs::path& path, std::size_t limit) {
  std::string too_large = "is larger than " + std::to_string(limit) + " bytes";
  if (file.info.st_size < 0 || static_cast<std::uintmax_t>(file.info.st_size) > limit) {
    refuse(path, FileRefused::Why::too_large, too_large);
  }
  // One byte more than the limit shows a file that grew after fstat.
  std::string content(limit + 1, '\0');
  // With a limit of 10 the buffer holds 11 bytes: a file of 10 stops at a read of 0 with size 10
  // and is returned, while one that grew to 11 or more fills the buffer and is refused.
  std::size_t size = 0;
  while (size < content.size()) {
    ssize_t got = ::read(file.fd.get(), content.data() + size, content.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      std::fill(content.begin(), content.end(), '\0');
      refuse(path, FileRefused::Why::unreadable, cause("cannot be read", error));
    }
    // The end of the file. One that shrank after fstat ends early here and is returned at its
    // shorter length.
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > limit) {
    std::fill(content.begin(), content.end(), '\0');
    refuse(path, FileRefused::Why::too_large, too_large);
  }
  content.resize(size);
  return content;
}

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  return read_opened_file(*file, path, limit);
}

void report_refused_files(std::function<void(const FileRefused&)> report) {
  std::lock_guard lock(report_mutex);
  current_report = std::move(report);
}

}  // namespace quenda::tunnel
