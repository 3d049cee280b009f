// What the application-core tests share: a fresh home with its XDG folders, and an application
// handle over real states, folders and runtime for commands that need no window.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/app.h"

namespace quenda::testing {

// A temporary home folder with HOME and the XDG folders pointing into it; removed at the end.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/quenda-core-XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (path_ / "cache").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The application as commands see it, without windows: real states, folders and task runtime;
// events and exit requests are recorded.
class HeadlessApp : public host::AppHandle {
 public:
  explicit HeadlessApp(host::AppDirs dirs) : dirs_(std::move(dirs)), runtime_(2) {
    config_.product_name = "Quenda";
    config_.version = "0.2.5";
    config_.identifier = "br.com.halvert.quenda";
  }
  host::StateRegistry& states() override { return states_; }
  host::Runtime& runtime() override { return runtime_; }
  const host::Config& config() const override { return config_; }
  const host::AppDirs& dirs() const override { return dirs_; }
  void emit(std::string_view event, const host::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  void restart() override {}
  host::Window* window(std::string_view) override { return nullptr; }

  std::vector<std::pair<std::string, host::Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 private:
  host::AppDirs dirs_;
  host::StateRegistry states_;
  host::Runtime runtime_;
  host::Config config_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, host::Json>> events_;
  std::vector<int> exits_;
};

}  // namespace quenda::testing
