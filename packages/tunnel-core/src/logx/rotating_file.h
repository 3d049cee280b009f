// The log file, rotated by size: "<path>.1" is the newest rotated file, "<path>.<backups>" the
// oldest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "logx/fd.h"

namespace quenda::tunnel {

class RotatingFile {
 public:
  // Opens (creating with mode 0600) the regular file at `path` for appending. Throws
  // std::runtime_error: "log path, maximum size and backups are required", "tunnel log must be
  // a regular file, not a symbolic link", "open tunnel log: <cause>", ...
  RotatingFile(std::filesystem::path path, std::int64_t maximum, int backups);

  // Appends `bytes`, rotating first when they would take a non-empty file past the maximum (a
  // single write larger than the maximum still goes whole into an empty file). Throws
  // std::runtime_error; after a failed rotation the file stays closed and every write fails with
  // "tunnel log is closed".
  void write(std::string_view bytes);

  // A second call does nothing.
  void close() noexcept;

 private:
  void open();
  void rotate();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::int64_t maximum_;
  int backups_;
  UniqueFd file_;
  std::int64_t size_ = 0;
};

}  // namespace quenda::tunnel
