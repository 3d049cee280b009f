// What the usage bar's tests share: a home folder with the agents' configuration folders, clocks
// the test moves, and a stand-in for the usage readers whose figures the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notch/state.h"
#include "prefs/prefs.h"
#include "support/headless_app.h"
#include "support/temp_home.h"

namespace quenda::notch::testing {

namespace fs = std::filesystem;
using quenda::testing::write_file;

// ~/.claude (projects), ~/.claude-Work (sessions and credentials), ~/.claude-old (no credentials),
// ~/.codex (auth file): the accounts claude, claude-work and codex.
inline void write_agent_folders(const fs::path& home) {
  fs::create_directories(home / ".claude" / "projects");
  fs::create_directories(home / ".claude-Work" / "sessions");
  write_file(home / ".claude-Work" / ".credentials.json", "{}");
  fs::create_directories(home / ".claude-old" / "sessions");
  write_file(home / ".codex" / "auth.json", "{}");
}

// Clocks a test moves by hand, shared with the notch state's services.
struct ManualClocks {
  std::atomic<std::uint64_t> wall{1'800'000'000'000};
  std::atomic<std::int64_t> steady_ms{1'000'000};

  std::chrono::steady_clock::time_point steady() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms.load()));
  }
  void advance(std::chrono::milliseconds by) {
    wall += static_cast<std::uint64_t>(by.count());
    steady_ms += by.count();
  }
};

// The readers' stand-in: each read gives every account the headline window "session" at the
// fraction the test set for it, and records which accounts were read.
class StandInReader {
 public:
  void set(const std::string& id, double used, std::optional<std::uint64_t> resets_at = std::nullopt,
           std::string label = "session", std::optional<std::uint64_t> duration = std::nullopt) {
    std::lock_guard lock(mutex_);
    figures_[id] = {used, resets_at, std::move(label), duration};
  }
  std::vector<std::vector<std::string>> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

  void read(UsagePart& usage, const std::vector<AgentAccount>& accounts, const ManualClocks& clocks) {
    std::vector<std::string> ids;
    std::lock_guard part(usage.mutex);
    std::lock_guard lock(mutex_);
    usage.value.last_refresh = clocks.steady();
    for (const AgentAccount& account : accounts) {
      ids.push_back(account.id);
      auto figure = figures_.find(account.id);
      if (figure == figures_.end()) continue;
      ProviderSnapshot snapshot = placeholder_snapshot(account, ProviderStatus::ok());
      snapshot.windows = {{"session", std::nullopt, figure->second.label, figure->second.used, figure->second.resets_at,
                           figure->second.duration}};
      snapshot.headline_id = "session";
      snapshot.fetched_at_ms = clocks.wall;
      usage.value.snapshots[account.id] = snapshot;
    }
    reads_.push_back(std::move(ids));
  }

 private:
  struct Figure {
    double used = 0;
    std::optional<std::uint64_t> resets_at;
    std::string label;
    std::optional<std::uint64_t> duration;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Figure> figures_;
  std::vector<std::vector<std::string>> reads_;
};

// A headless application with preferences in a temporary folder and a notch state over a home
// folder holding the agent folders, the stand-in reader and the manual clocks.
struct NotchWorld {
  quenda::testing::TempHome home;
  quenda::testing::TempHome config;
  std::shared_ptr<quenda::testing::HeadlessApp> app =
      std::make_shared<quenda::testing::HeadlessApp>(host::AppDirs::resolve("br.com.halvert.quenda"));
  std::shared_ptr<PrefsState> prefs = std::make_shared<PrefsState>(default_preferences(), config.path() / "preferences.json");
  std::shared_ptr<ManualClocks> clocks = std::make_shared<ManualClocks>();
  std::shared_ptr<StandInReader> reader = std::make_shared<StandInReader>();
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> shown =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  std::shared_ptr<NotchState> notch;

  // `notify` empty: notifications go to the session bus's notification service.
  explicit NotchWorld(bool record_notifications = true) {
    write_agent_folders(home.path());
    app->states().manage(prefs);
    auto services = std::make_shared<NotchServices>();
    services->wall_ms = [clocks = clocks] { return clocks->wall.load(); };
    services->steady = [clocks = clocks] { return clocks->steady(); };
    services->read = [reader = reader, clocks = clocks](UsagePart& usage, const std::vector<AgentAccount>& accounts,
                                                      const fs::path&, const fs::path&) {
      reader->read(usage, accounts, *clocks);
    };
    if (record_notifications) {
      services->notify = [shown = shown](const std::string& title, const std::string& body) {
        shown->emplace_back(title, body);
        return std::optional<std::string>();
      };
    }
    services->feed_period = std::chrono::milliseconds(50);
    services->poll_tick = std::chrono::milliseconds(50);
    notch = std::make_shared<NotchState>(make_notch_state(app, home.path(), config.path(), {}, services));
    app->states().manage(notch);
  }

  void set_notch_prefs(const std::function<void(NotchPreferences&)>& change) {
    prefs->update([&](Preferences& record) { change(record.notch); });
  }

  std::vector<host::Json> events(std::string_view name) const {
    std::vector<host::Json> found;
    for (const auto& [event, payload] : app->events()) {
      if (event == name) found.push_back(payload);
    }
    return found;
  }
};

}  // namespace quenda::notch::testing
