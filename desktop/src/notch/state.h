// The usage overlay's managed state "notch": its folders, its two locked parts and the run flag of
// its two threads. Copies share the parts and the flag, so each thread holds a copy of its own.
// No code holds both parts' locks at once, and neither is held across a reading, an emit or a
// notification (a collection holds the usage lock through its merge and the file's rewrite).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/locked.h"
#include "notch/accounts.h"
#include "notch/alerts.h"
#include "notch/sessions.h"
#include "notch/transcripts.h"
#include "notch/usage/cache.h"
#include "notch/usage/collection.h"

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

// The account list as last discovered, and when.
struct AccountCache {
  std::vector<AgentAccount> accounts;
  std::chrono::steady_clock::time_point at;
};

// The agent session feed's part, with the account cache and the limit alerts' trackers.
struct NotchFeedState {
  std::optional<AccountCache> accounts;
  std::vector<LiveTerminal> live_terminals;  // of the last feed cycle
  std::optional<SessionMap> stored_feed;     // absent until the first feed cycle
  std::map<std::string, std::shared_ptr<TranscriptCache>> transcripts;  // by Claude account id
  std::map<std::string, AlertTracker> alerts;                           // by account id
  bool any_busy = false;  // some session was busy in the last feed cycle
};

// What the notch uses of the world outside it: clocks, the usage readers and the desktop's
// notifications. The program runs with the defaults; tests set their own.
struct NotchServices {
  std::function<std::uint64_t()> wall_ms;                        // now_ms when empty
  std::function<std::chrono::steady_clock::time_point()> steady;  // steady_clock::now when empty
  // Reads the accounts into the usage part; read_usage when empty.
  std::function<void(UsagePart&, const std::vector<AgentAccount>&, const std::filesystem::path& home,
                     const std::filesystem::path& data)>
      read;
  // Shows one notification; answers the failure text or nothing. Empty: the session bus's
  // notification service under the application's name.
  std::function<std::optional<std::string>(const std::string& title, const std::string& body)> notify;
  std::chrono::milliseconds poll_tick{10'000};
  std::chrono::milliseconds feed_period{1'000};

  std::uint64_t now_wall() const;
  std::chrono::steady_clock::time_point now_steady() const;
};

struct NotchState {
  std::weak_ptr<host::AppHandle> app;
  std::filesystem::path home;  // the temporary folder when there is none
  std::filesystem::path data;  // the temporary folder when there is none
  std::shared_ptr<Locked<NotchUsageState>> usage = std::make_shared<Locked<NotchUsageState>>();
  std::shared_ptr<Locked<NotchFeedState>> feed = std::make_shared<Locked<NotchFeedState>>();
  std::shared_ptr<RunFlag> run = std::make_shared<RunFlag>();
  std::shared_ptr<const NotchServices> services = std::make_shared<NotchServices>();
};

// The state at start: the usage part from `stored` (load_usage_cache), the feed part empty, the
// run flag clear.
NotchState make_notch_state(std::weak_ptr<host::AppHandle> app, std::filesystem::path home, std::filesystem::path data,
                            StoredUsage stored, std::shared_ptr<const NotchServices> services = nullptr);

}  // namespace quenda::notch
