/*
 * Passes a descriptor between owners; release leaves -1 behind, so the emptied Fd closes nothing.
 */
#include "lib/fd.h"

#include <unistd.h>

#include <utility>

namespace quenda {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this, a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

bool Fd::close() noexcept {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

}  // namespace quenda
