// A desktop page's channel in the test's own process: it keeps the terminal output it is sent and
// lets a thread wait for a text in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "host/ipc.h"

namespace quenda::testing {

class WaitingChannel final : public host::Channel {
 public:
  bool send_json(const host::Json&) override { return true; }
  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      output_.append(bytes.begin(), bytes.end());
    }
    grew_.notify_all();
    return true;
  }
  bool closed() const override { return false; }
  std::uint32_t id() const override { return 1; }

  // Waits until `text` has come since the last wait that found its text, and forgets what came up
  // to it; false after `patience`.
  bool wait_for(std::string_view text, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const bool seen = grew_.wait_for(lock, patience, [&] { return output_.find(text) != std::string::npos; });
    if (seen) output_.erase(0, output_.find(text) + text.size());
    return seen;
  }

 private:
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string output_;
};

}  // namespace quenda::testing
