#include "workspace/browser/manager.h"

namespace quenda::browser {

BrowserManager::BrowserManager()
    : BrowserManager({}, std::filesystem::temp_directory_path() / "dev-browser", std::filesystem::temp_directory_path(),
                     std::nullopt) {}

BrowserManager::BrowserManager(std::weak_ptr<host::AppHandle> app, std::filesystem::path base_dir,
                               std::filesystem::path home_dir, std::optional<std::string> chromium_path)
    : app_(std::move(app)),
      base_dir_(std::move(base_dir)),
      home_dir_(std::move(home_dir)),
      chromium_path_(std::move(chromium_path)) {}

std::optional<std::string> BrowserManager::configured_chromium_path() const {
  std::lock_guard lock(chromium_mutex_);
  return chromium_path_;
}

void BrowserManager::set_chromium_path(std::optional<std::string> path) {
  std::lock_guard lock(chromium_mutex_);
  chromium_path_ = std::move(path);
}

}  // namespace quenda::browser
