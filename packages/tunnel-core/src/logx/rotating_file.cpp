/*
 * Appends to a log file and shifts it into numbered backups before a write would take it past the
 * maximum. write and close take the mutex; open and rotate do not, and run under write's lock or
 * in the constructor. The tracked size starts from what open finds in the file and grows after
 * each complete write.
 */
#include "logx/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quenda::tunnel {

namespace {

std::runtime_error failure(std::string_view what, int error) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  return std::filesystem::path(path.native() + "." + std::to_string(n));
}

}  // namespace

RotatingFile::RotatingFile(std::filesystem::path path, std::int64_t maximum, int backups)
    : path_(std::move(path)), maximum_(maximum), backups_(backups) {
  if (path_.empty() || maximum_ <= 0 || backups_ <= 0) {
    throw std::runtime_error("log path, maximum size and backups are required");
  }
  open();
}

void RotatingFile::open() {
  struct stat before {};
  // A missing file is accepted, since the open below creates it.
  if (::lstat(path_.c_str(), &before) != 0) {
    if (errno != ENOENT) throw failure("inspect tunnel log", errno);
  } else if (!S_ISREG(before.st_mode)) {
    throw std::runtime_error("tunnel log must be a regular file, not a symbolic link");
  }
  // O_NONBLOCK: a FIFO put at the path after the check above must not hold the open up (a
  // regular file ignores the flag). The checks below refuse whatever was opened instead.
  constexpr int flags =
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd file(::open(path_.c_str(), flags, 0600));
  if (!file) {
    if (errno == ELOOP) {
      throw std::runtime_error("tunnel log must be a regular file, not a symbolic link");
    }
    throw failure("open tunnel log", errno);
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) throw failure("inspect tunnel log", errno);
  struct stat now {};
  // lstat describes the name and fstat the descriptor. Equal device and inode numbers show that
  // both mean the same file, so the log is not written to one that the path no longer names.
  if (::lstat(path_.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    throw std::runtime_error("tunnel log path changed while it was opened");
  }
  // The mode passed to open applies only when the file is created; a log that already existed gets
  // it here.
  if (::fchmod(file.get(), 0600) != 0) throw failure("protect tunnel log", errno);
  // Bytes from an earlier run count towards the maximum. Both members are set last, so a failure
  // above leaves them alone and closes the local descriptor.
  size_ = opened.st_size;
  file_ = std::move(file);
}

void RotatingFile::rotate() {
  // From here until open succeeds no file is held, so after a failed step later writes throw
  // "tunnel log is closed".
  int closed = file_ ? file_.reset() : EINVAL;
  if (closed != 0) throw failure("close tunnel log", closed);
  // Goes from the oldest down, so each name is free before its successor moves in. With 3 backups,
  // .3 is deleted, .2 becomes .3, .1 becomes .2 and the log becomes .1. Missing backups are passed
  // over through ENOENT.
  for (int n = backups_; n >= 1; --n) {
    auto target = numbered(path_, n);
    auto source = n == 1 ? path_ : numbered(path_, n - 1);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      throw failure("replace rotated tunnel log", errno);
    }
    if (::rename(source.c_str(), target.c_str()) != 0 && errno != ENOENT) {
      throw failure("rotate tunnel log", errno);
    }
  }
  open();
}

void RotatingFile::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!file_) throw std::runtime_error("tunnel log is closed");
  auto count = static_cast<std::int64_t>(bytes.size());
  // With a maximum of 100 and 90 bytes held, 10 more fit and 11 rotate first. An empty file is not
  // rotated, so a single text above the maximum is written whole.
  if (size_ > 0 && size_ + count > maximum_) rotate();
  int error = write_all(file_.get(), bytes);
  if (error != 0) throw failure("write tunnel log", error);
  size_ += count;
}

void RotatingFile::close() noexcept {
  std::lock_guard lock(mutex_);
  file_.reset();
}

}  // namespace quenda::tunnel
