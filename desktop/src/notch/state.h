// The usage overlay's managed state "notch": its folders, its two locked parts and the run flag of
// its two threads. Copies share the parts and the flag, so each thread holds a copy of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "notch/usage_cache.h"

namespace host {
class AppHandle;
}

namespace quenda::notch {

// Whether the notch threads should go on. Clearing it wakes them, so they end without waiting out
// their period.
class RunFlag {
 public:
  // Sets the flag; true only for the caller that changed it, which then starts the threads.
  bool start();
  // Clears the flag; true when it was set.
  bool stop();
  bool running() const;
  // Waits `period` or until the flag is cleared; answers whether it is still set.
  bool sleep_while_running(std::chrono::milliseconds period);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
};

struct NotchUsageState {
  std::map<std::string, std::uint64_t> backoff;        // from usage.json
  std::map<std::string, nlohmann::json> snapshots;     // from usage.json
  std::optional<std::chrono::steady_clock::time_point> last_refresh;  // unset until the first reading
};

// The agent session feed's part; its records come with the feed.
struct NotchFeedState {};

template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

struct NotchState {
  std::weak_ptr<host::AppHandle> app;
  std::filesystem::path home;  // the temporary folder when there is none
  std::filesystem::path data;  // the temporary folder when there is none
  std::shared_ptr<Locked<NotchUsageState>> usage = std::make_shared<Locked<NotchUsageState>>();
  std::shared_ptr<Locked<NotchFeedState>> feed = std::make_shared<Locked<NotchFeedState>>();
  std::shared_ptr<RunFlag> run = std::make_shared<RunFlag>();
};

// The state at start: the usage part from `archive`, the feed part empty, the run flag clear.
NotchState make_notch_state(std::weak_ptr<host::AppHandle> app, std::filesystem::path home, std::filesystem::path data,
                            Archive archive);

// The bodies of the two notch threads: the session feed (once a second) and the usage poll (every
// 10 s). Each ends when the run flag is cleared; their readings come with the usage overlay.
void notch_sessions_loop(NotchState state);
void usage_poll_loop(NotchState state);

}  // namespace quenda::notch
