// A file descriptor owned by one object, closed when that object goes.
#pragma once

namespace quenda {

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now, for writers that must know: false when close failed (errno says why). The
  // descriptor is gone either way.
  bool close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quenda
