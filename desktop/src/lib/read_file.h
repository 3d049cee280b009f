// Reading a whole small file without exceptions.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "lib/fd.h"

namespace quenda {

// The file's bytes, or nothing when it cannot be opened or read or holds more than `limit` bytes.
// Files under /proc fail with ESRCH once their process is gone, and a folder fails with EISDIR;
// both are an answer here, never an exception.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

// A regular file open for reading, with what fstat says of it.
struct RegularFile {
  Fd fd;
  struct stat info {};
  int error = 0;  // 0 when `fd` is open
};

// Opens `path` for reading only when it is a regular file: its type is looked at before it is
// opened, so a device is never opened (opening some has effects of its own), and again on the open
// descriptor, so nothing swapped in between is read. The open does not block on a FIFO swapped in
// and never makes a terminal the controlling one. Failures: the errno of stat or open (ELOOP for a
// refused link), EISDIR for a folder, EINVAL for anything else that is not a regular file.
RegularFile open_regular_file(const std::filesystem::path& path, bool follow_links = true);

// Opens `path` for appending, made with `mode` when missing, only when it is a regular file of its
// own: a symbolic link in its place is refused (ELOOP) and never followed, so no outside file is
// written or has its mode changed; a FIFO or a device is refused (EINVAL) without the open waiting
// for a reader or the device seeing a writer. The descriptor then blocks as usual.
RegularFile open_regular_file_for_append(const std::filesystem::path& path, mode_t mode);

// Why a file was refused, for the log: "e um link simbolico", "nao e um arquivo comum", "passa do
// limite de <limit> bytes", or the system's text.
std::string refusal_reason(int error, std::size_t limit = 0);

// Logs "arquivo recusado: <path>: <why>" unless the file is simply not there (ENOENT), once per
// file and reason in a run.
void log_refused_file(const std::filesystem::path& path, int error, std::size_t limit = 0);

// Appends what `fd` holds from its position on to `into`, keeping `into` at `limit` bytes or
// fewer: 0 at the end of the file, EFBIG as soon as more than `limit` bytes are there (so a file
// that grows while it is read cannot take more memory than that), else the read's errno.
template <class Buffer>
int read_up_to(int fd, std::size_t limit, Buffer& into) {
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (static_cast<std::size_t>(got) > limit - into.size()) return EFBIG;
    into.insert(into.end(), chunk, chunk + got);
  }
}

// How read_regular_file treats a file that another program writes.
struct RegularFileRead {
  std::size_t limit = 1 << 20;  // at most this many bytes are read
  bool follow_links = true;     // false: a symbolic link in place of the file is refused
  bool tail = false;            // a larger file gives its last `limit` bytes instead of failing
};

// What read_regular_file found: the bytes, or the errno of what failed.
struct RegularFileBytes {
  std::optional<std::string> bytes;
  int error = 0;  // 0 when `bytes` is set
};

// The bytes of a regular file, opened with open_regular_file, so that a FIFO or a device in its
// place can neither block nor feed the reader. Failures: those of open_regular_file (EACCES for a
// file the user may not read), the error of a read, EFBIG for a file past the limit when `tail` is
// off.
RegularFileBytes read_regular_file(const std::filesystem::path& path, const RegularFileRead& how = {});

}  // namespace quenda
