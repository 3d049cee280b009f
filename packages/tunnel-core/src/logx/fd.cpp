/*
 * Writes in a loop until nothing is left or an error other than a signal ends it, and swaps owned
 * descriptors.
 */
#include "logx/fd.h"

#include <unistd.h>

#include <cerrno>

namespace quenda::tunnel {

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int UniqueFd::reset(int fd) noexcept {
  int failure = 0;
  if (fd_ >= 0 && ::close(fd_) != 0) failure = errno;
  // The new descriptor is taken even when the close failed, so the old number is not closed a
  // second time.
  fd_ = fd;
  return failure;
}

}  // namespace quenda::tunnel
