/*
 * Reads the usage of the accounts, sends the page the resulting snapshots and turns crossed limits
 * into notifications. The poll loop wakes each tick, lets usage_refresh_due weigh the time since
 * the last reading against the feed's busy flag and the stored reset times, and then runs the same
 * refresh_usage that can also be called for one account. Reader, notifier and clocks come from the
 * state's services, with built-in fallbacks.
 */
#include "notch/refresh.h"

#include <exception>
#include <utility>

#include "host/app.h"
#include "host/notify.h"
#include "i18n/catalog.h"
#include "lib/log.h"
#include "notch/account_list.h"
#include "notch/notch_prefs.h"

namespace quenda::notch {

namespace {

using namespace std::chrono_literals;

void read_accounts(const NotchState& state, const std::vector<AgentAccount>& accounts) {
  if (state.services->read) {
    state.services->read(*state.usage, accounts, state.home, state.data);
  } else {
    read_usage(*state.usage, accounts, state.home, state.data);
  }
}

void show(const NotchState& state, const host::AppHandle& app, const std::string& title, const std::string& body) {
  if (state.services->notify) {
    state.services->notify(title, body);
  } else {
    host::show_notification(app.config().product_name, title, body);
  }
}

// Copies the busy flag out first, so that the feed lock is gone before the usage lock is taken.
bool refresh_now(const NotchState& state) {
  bool busy = false;
  {
    std::lock_guard lock(state.feed->mutex);
    busy = state.feed->value.any_busy;
  }
  std::lock_guard lock(state.usage->mutex);
  return usage_refresh_due(state.usage->value, busy, state.services->now_steady(), state.services->now_wall());
}

// Runs one refresh, keeping anything it throws inside the thread.
void guarded_refresh(const NotchState& state) {
  try {
    refresh_usage(state);
  } catch (const std::exception& error) {
    log_line(std::string("[notch] atualizacao de uso falhou: ") + error.what());
  } catch (...) {
    log_line("[notch] atualizacao de uso falhou");
  }
}

}  // namespace

void refresh_usage(const NotchState& state, const std::optional<std::string>& profile_id) {
  // Holds the application for the whole pass. When it is already gone the reading still runs, and
  // only the emit and the notifications are skipped.
  auto app = state.app.lock();
  std::vector<AgentAccount> accounts = notch_accounts(state);
  if (profile_id) {
    std::erase_if(accounts, [&](const AgentAccount& account) { return account.id != *profile_id; });
    if (accounts.empty()) return;
    std::lock_guard lock(state.usage->mutex);
    state.usage->value.claude_readings.erase(*profile_id);
    state.usage->value.backoff.erase(*profile_id);
  }
  if (accounts.empty()) return;
  read_accounts(state, accounts);

  // Asks for the account list again because `accounts` may hold just the one profile, while the
  // page and the alerts need every visible account.
  const std::vector<ProviderSnapshot> snapshots = visible_snapshots(*state.usage, notch_accounts(state));
  if (app) app->emit("notch://usage", snapshot_list_json(snapshots));

  const NotchPreferences prefs = app ? notch_prefs_snapshot(*app) : NotchPreferences{};
  std::vector<LimitAlert> alerts;
  {
    std::lock_guard lock(state.feed->mutex);
    alerts = evaluate_limit_alerts(state.feed->value.alerts, snapshots, prefs);
  }
  if (!app) return;
  const std::string_view locale = i18n::current_locale();
  for (const LimitAlert& alert : alerts) {
    const auto [title, body] = alert_texts(alert, locale);
    show(state, *app, title, body);
  }
}

bool usage_refresh_due(const NotchUsageState& usage, bool busy, std::chrono::steady_clock::time_point now,
                       std::uint64_t now_wall_ms) {
  if (!usage.last_refresh) return true;
  const auto elapsed = now - *usage.last_refresh;
  if (busy) return elapsed >= 60s;
  if (elapsed >= 300s) return true;
  const auto elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // Example: now 1,000,000 ms and 120,000 ms elapsed put the last reading at 880,000, so a reset
  // at 900,000 is due and one at exactly 880,000 is not. Falls to 0 rather than wrapping below it.
  const std::uint64_t last_wall = now_wall_ms > elapsed_ms ? now_wall_ms - elapsed_ms : 0;
  for (const auto& [id, snapshot] : usage.snapshots) {
    for (const LimitWindow& window : snapshot.windows) {
      if (window.resets_at_ms && *window.resets_at_ms > last_wall && *window.resets_at_ms <= now_wall_ms) return true;
    }
  }
  return false;
}

void usage_poll_loop(NotchState state) {
  guarded_refresh(state);
  while (state.run->running() && state.run->sleep_while_running(state.services->poll_tick)) {
    bool due = false;
    try {
      due = refresh_now(state);
    } catch (...) {
      // A failed check counts as not due; the next tick tries again.
      due = false;
    }
    if (due) guarded_refresh(state);
  }
}

}  // namespace quenda::notch
