// The development-browser manager: where the browsers of the page's sessions keep their folders,
// and the Chromium program the user chose.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/app.h"

namespace quenda::browser {

class BrowserManager {
 public:
  // Folders under the temporary folder and no chosen Chromium.
  BrowserManager();
  // `base_dir` is "dev-browser" in the data folder; `chromium_path` the saved devBrowser.chromiumPath.
  BrowserManager(std::weak_ptr<host::AppHandle> app, std::filesystem::path base_dir, std::filesystem::path home_dir,
                 std::optional<std::string> chromium_path);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::filesystem::path& home_dir() const { return home_dir_; }

  // The Chromium path the user chose, or none.
  std::optional<std::string> configured_chromium_path() const;
  // Replaces it; set_preferences calls this after every save.
  void set_chromium_path(std::optional<std::string> path);

 private:
  std::weak_ptr<host::AppHandle> app_;
  std::filesystem::path base_dir_;
  std::filesystem::path home_dir_;
  mutable std::mutex chromium_mutex_;
  std::optional<std::string> chromium_path_;
};

}  // namespace quenda::browser
