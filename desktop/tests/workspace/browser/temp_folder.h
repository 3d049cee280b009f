// A throw-away folder for the development-browser tests, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quenda::browser::testing {

struct TempFolder {
  std::filesystem::path root;
  TempFolder() {
    char pattern[] = "/tmp/quenda-browser-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace quenda::browser::testing
