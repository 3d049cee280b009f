// What the terminal tests share: a channel that records what the session sends it, a temporary
// home folder, a translation that shows the catalogue key, and a clock the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <stdlib.h>

#include "host/ipc.h"
#include "workspace/terminal/manager.h"

namespace quenda::terminal::testing {

// Long enough for any real shell here; reaching it fails the test instead of hanging it.
inline constexpr std::chrono::seconds kPatience{20};

// One message as the consumer got it.
using Message = std::variant<host::Json, std::vector<std::uint8_t>>;

class RecordingChannel final : public host::Channel {
 public:
  bool send_json(const host::Json& message) override { return record(message); }
  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    return record(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  bool closed() const override { return gone_.load(); }
  std::uint32_t id() const override { return 1; }

  // From now on every send fails, as for a page that went away.
  void go_away() { gone_.store(true); }

  void on_acknowledged(std::function<void(std::uint64_t)> handler) override {
    std::lock_guard lock(mutex_);
    acknowledged_ = std::move(handler);
  }
  // The page acknowledges over this channel itself, as the desktop window's does.
  void acknowledge(std::uint64_t bytes) {
    std::function<void(std::uint64_t)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = acknowledged_;
    }
    if (handler) handler(bytes);
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Every byte message joined, in order.
  std::string bytes() const {
    std::lock_guard lock(mutex_);
    std::string joined;
    for (const Message& message : messages_) {
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&message)) {
        joined.append(bytes->begin(), bytes->end());
      }
    }
    return joined;
  }
  std::uint64_t byte_count() const { return bytes().size(); }
  std::vector<host::Json> json_messages() const {
    std::lock_guard lock(mutex_);
    std::vector<host::Json> found;
    for (const Message& message : messages_) {
      if (auto* json = std::get_if<host::Json>(&message)) found.push_back(*json);
    }
    return found;
  }

  // Waits until `done` holds for what was received; false after kPatience.
  bool wait_until(const std::function<bool(const RecordingChannel&)>& done) const {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::unique_lock lock(mutex_);
    while (true) {
      lock.unlock();
      bool met = done(*this);
      lock.lock();
      if (met) return true;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return done(*this);
      }
    }
  }
  bool wait_for_text(const std::string& text) const {
    return wait_until([&](const RecordingChannel& c) { return c.bytes().find(text) != std::string::npos; });
  }
  bool wait_for_type(const std::string& type) const {
    return wait_until([&](const RecordingChannel& c) {
      for (const host::Json& json : c.json_messages()) {
        if (json.value("type", "") == type) return true;
      }
      return false;
    });
  }

 private:
  bool record(Message message) {
    if (gone_.load()) return false;
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
    return true;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  std::function<void(std::uint64_t)> acknowledged_;
  std::atomic<bool> gone_{false};
};

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenda-terminal-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// "key" alone, or "key{name=value,...}": the test sees exactly which message was chosen.
inline std::string show_key(std::string_view key, const MessageArgs& args) {
  std::string text(key);
  if (args.empty()) return text;
  text += "{";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ",";
    text += args[i].first + "=" + args[i].second;
  }
  return text + "}";
}

class ManualClock {
 public:
  TerminalManager::Clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  TerminalManager::Clock::time_point now_ = TerminalManager::Clock::now();
};

// Waits until `done()` holds; false after kPatience.
inline bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A manager over a temporary home folder that records its events. `prefs` is read at every start.
class Harness {
 public:
  explicit Harness(std::function<TerminalManager::Clock::time_point()> now = {},
                   std::shared_ptr<journal::TerminalJournal> journal = {})
      : manager_(TerminalManager::Options{
            home_.path(), [this] {
              std::lock_guard lock(mutex_);
              return prefs;
            },
            show_key,
            [this](const ExitReport& report) {
              std::lock_guard lock(mutex_);
              exits_.push_back(report);
            },
            [this](const TerminalView& view) {
              std::lock_guard lock(mutex_);
              views_.push_back(view);
            },
            std::move(now), std::move(journal), {}}) {}

  // Every session is ended and has reported before the members its events go to are gone.
  ~Harness() {
    manager_.shut_down();
    eventually([&] {
      std::lock_guard lock(mutex_);
      return exits_.size() >= started_;
    });
  }

  TerminalManager& manager() { return manager_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // Starts `script` under /bin/sh as the desktop's session, consumed by `channel`.
  TerminalInfo start(const std::string& script, std::shared_ptr<RecordingChannel> channel,
                     std::uint16_t cols = 80, std::uint16_t rows = 24, std::string tag = "") {
    {
      std::lock_guard lock(mutex_);
      prefs.shell = "/bin/sh";
      prefs.args = {"-c", script};
    }
    Outcome<TerminalInfo> started =
        manager_.spawn("", cols, rows, std::move(tag), ViewOwner::desktop(), std::move(channel));
    if (!started.ok()) throw std::runtime_error("spawn failed: " + started.error());
    std::lock_guard lock(mutex_);
    ++started_;
    return started.value();
  }

  std::vector<ExitReport> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::vector<TerminalView> views() {
    std::lock_guard lock(mutex_);
    return views_;
  }
  bool wait_for_exit(std::uint32_t id) {
    return eventually([&] {
      for (const ExitReport& report : exits()) {
        if (report.id == id) return true;
      }
      return false;
    });
  }
  ExitReport exit_of(std::uint32_t id) {
    for (const ExitReport& report : exits()) {
      if (report.id == id) return report;
    }
    return {};
  }

  TerminalPrefs prefs;

 private:
  TempFolder home_;
  std::mutex mutex_;
  std::vector<ExitReport> exits_;
  std::vector<TerminalView> views_;
  std::size_t started_ = 0;
  TerminalManager manager_;  // last: its sessions report into the members above
};

}  // namespace quenda::terminal::testing
