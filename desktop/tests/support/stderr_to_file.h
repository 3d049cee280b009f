// Standard error routed into a file, for tests that read what the program logged.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace quenda::testing {

// Routes standard error into a file for the life of the object. A file rather than a pipe: the
// web view's helper processes inherit standard error and keep a pipe open forever.
class StderrToFile {
 public:
  StderrToFile() {
    char pattern[] = "/tmp/quenda-stderr-XXXXXX";
    fd_ = ::mkstemp(pattern);
    path_ = pattern;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    finish();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // Everything written so far; standard error is put back.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return read_file(path_);
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::filesystem::path path_;
};

}  // namespace quenda::testing
