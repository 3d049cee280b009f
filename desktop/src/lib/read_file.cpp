/*
 * Opens files and reads them into memory, reporting failures as errno values or an empty result.
 * The two open functions look at the path's type, open it, then check the descriptor again,
 * because the path may name something else by the time it is opened. read_regular_file builds on
 * the first of them and adds the size limit, while read_file goes straight to the open. The error
 * numbers they produce are what refusal_reason and log_refused_file turn into log text.
 */
#include "lib/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "lib/log.h"

namespace quenda {

// The errno is dropped here; read_regular_file is the one that keeps the reason.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  std::string text;
  if (read_up_to(file.get(), limit, text) != 0) return std::nullopt;
  return text;
}

RegularFile open_regular_file(const std::filesystem::path& path, bool follow_links) {
  RegularFile file;
  struct stat before {};
  if ((follow_links ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0) {
    file.error = errno;
    return file;
  }
  if (S_ISDIR(before.st_mode)) {
    file.error = EISDIR;
    return file;
  }
  // Reached only through lstat, since stat reports the target of a link and not the link.
  if (S_ISLNK(before.st_mode)) {
    file.error = ELOOP;
    return file;
  }
  if (!S_ISREG(before.st_mode)) {
    file.error = EINVAL;
    return file;
  }
  // O_NOFOLLOW covers a link put in place after the lstat: the open itself then fails with ELOOP.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) {
    file.error = errno;
    return file;
  }
  if (::fstat(fd.get(), &file.info) != 0) {
    file.error = errno;
    return file;
  }
  if (S_ISDIR(file.info.st_mode)) {
    file.error = EISDIR;
    return file;
  }
  // Device and inode together identify a file, so even another regular file that took the path
  // between the two looks is refused.
  if (!S_ISREG(file.info.st_mode) || file.info.st_dev != before.st_dev || file.info.st_ino != before.st_ino) {
    file.error = EINVAL;
    return file;
  }
  // Handed over only after every check, so an earlier return leaves `file.fd` unset, which
  // read_regular_file tests.
  file.fd = std::move(fd);
  return file;
}

RegularFile open_regular_file_for_append(const std::filesystem::path& path, mode_t mode) {
  RegularFile file;
  struct stat before {};
  if (::lstat(path.c_str(), &before) == 0) {
    if (S_ISLNK(before.st_mode)) file.error = ELOOP;
    else if (S_ISDIR(before.st_mode)) file.error = EISDIR;
    else if (!S_ISREG(before.st_mode)) file.error = EINVAL;
    if (file.error != 0) return file;
  } else if (errno != ENOENT) {
    // A missing file is no failure here, as the open below creates it.
    file.error = errno;
    return file;
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd) {
    // A FIFO swapped in with no reader answers ENXIO; one with a reader opens and is refused below.
    file.error = errno == ENXIO ? EINVAL : errno;
    return file;
  }
  if (::fstat(fd.get(), &file.info) != 0) {
    file.error = errno;
    return file;
  }
  if (!S_ISREG(file.info.st_mode)) {
    file.error = S_ISDIR(file.info.st_mode) ? EISDIR : EINVAL;
    return file;
  }
  // Non-blocking mode was needed only for the open. Clearing that one bit from the current flags
  // keeps the others, O_APPEND among them.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    file.error = errno;
    return file;
  }
  file.fd = std::move(fd);
  return file;
}

std::string refusal_reason(int error, std::size_t limit) {
  switch (error) {
    case ELOOP:
      return "e um link simbolico";
    case EINVAL:
      return "nao e um arquivo comum";
    case EISDIR:
      return "e uma pasta";
    case EFBIG:
      // A limit of 0 means the caller gave none, so the text names no number.
      return limit > 0 ? "passa do limite de " + std::to_string(limit) + " bytes" : "passa do limite de tamanho";
    default:
      return std::strerror(error);
  }
}

void log_refused_file(const std::filesystem::path& path, int error, std::size_t limit) {
  if (error == ENOENT) return;
  // Files read again and again (the usage readers poll) are named once per reason.
  static std::mutex mutex;
  static std::set<std::pair<std::string, int>> logged;
  {
    std::lock_guard lock(mutex);
    // The pair is already in the set on a repeat, and the insertion then reports false. The lock
    // ends with this block, before the line is written.
    if (!logged.emplace(path.string(), error).second) return;
  }
  log_line("arquivo recusado: " + path.string() + ": " + refusal_reason(error, limit));
}

RegularFileBytes read_regular_file(const std::filesystem::path& path, const RegularFileRead& how) {
  RegularFile file = open_regular_file(path, how.follow_links);
  if (!file.fd) return {std::nullopt, file.error};
  const auto size = static_cast<std::size_t>(file.info.st_size);
  if (size > how.limit) {
    if (!how.tail) return {std::nullopt, EFBIG};
    // With a limit of 2000, a file of 5000 bytes is read from offset 3000.
    if (::lseek(file.fd.get(), static_cast<off_t>(size - how.limit), SEEK_SET) < 0) return {std::nullopt, errno};
  }
  std::string text;
  // The limit is applied again while reading, since the size from fstat may be out of date by now.
  const int error = read_up_to(file.fd.get(), how.limit, text);
  // A file that grows while its tail is read stops at the limit.
  if (error != 0 && !(error == EFBIG && how.tail)) return {std::nullopt, error};
  return {std::move(text), 0};
}

}  // namespace quenda
