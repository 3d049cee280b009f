// An application handle over real states, folders and runtime, for tests of code that needs the
// application but no window.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/app.h"

namespace quenda::testing {

// The application as commands see it, without windows: real states, folders and task runtime;
// events and exit requests are recorded, and events reach the listeners as they would in the program.
class HeadlessApp : public host::AppHandle {
 public:
  // `workers` runs the task runtime (0: one per CPU, as the program's does).
  explicit HeadlessApp(host::AppDirs dirs, unsigned workers = 2) : dirs_(std::move(dirs)), runtime_(workers) {
    config_.product_name = "Quenda";
    config_.version = "0.2.5";
    config_.identifier = "br.com.halvert.quenda";
  }
  host::StateRegistry& states() override { return states_; }
  host::Runtime& runtime() override { return runtime_; }
  const host::Config& config() const override { return config_; }
  const host::AppDirs& dirs() const override { return dirs_; }
  void emit(std::string_view event, const host::Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    notify_listeners(event, payload);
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
