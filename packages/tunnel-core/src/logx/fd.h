// Whole writes to a file descriptor and the file descriptor that closes itself.
#pragma once

#include <string_view>

namespace quenda::tunnel {

// Writes every byte of `bytes`, continuing after short writes and signals. Returns 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes) noexcept;

// Owns one open file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any; returns the errno of a failed close, else 0.
  int reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quenda::tunnel
