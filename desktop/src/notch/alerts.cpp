/*
 * Turns usage snapshots into limit alerts and words those alerts for a notification. For each
 * snapshot the headline window's used fraction is compared with what the account's tracker
 * recorded before, first for a renewal and then for newly crossed levels, and the tracker is
 * brought up to date afterwards. The trackers belong to the caller and must be passed in again
 * each time, since a new tracker only records. The text helpers work from the copy of the window
 * stored in the alert.
 */
#include "notch/alerts.h"

#include <algorithm>

#include "i18n/catalog.h"

namespace quenda::notch {

namespace {

// Ascending order matters: a jump over both levels queues the 80 alert before the 100 one.
constexpr std::uint8_t kLevels[] = {80, 100};

// Rounds down to the level reached: 0.79 gives 0, 0.8 gives 80, and 1.2 still gives 100.
std::uint8_t level_of(double used) { return used >= 1.0 ? 100 : used >= 0.8 ? 80 : 0; }

// The pointer leads into the snapshot and is valid only as long as its windows are unchanged.
const LimitWindow* headline_window(const ProviderSnapshot& snapshot) {
  if (!snapshot.headline_id) return nullptr;
  auto found = std::find_if(snapshot.windows.begin(), snapshot.windows.end(),
                            [&](const LimitWindow& window) { return window.id == *snapshot.headline_id; });
  return found == snapshot.windows.end() ? nullptr : &*found;
}

bool renewed(const AlertTracker& tracker, const LimitWindow& window, double used) {
  // A later reset time is proof enough of a renewal, whatever the used fraction did.
  if (window.resets_at_ms && tracker.resets_at_ms && *window.resets_at_ms > *tracker.resets_at_ms) return true;
  if (!tracker.previous || *tracker.previous <= used) return false;
  // Without a later reset time, the drop itself must tell. From 0.6 to 0.3 is large enough alone;
  // from 0.15 to 0.05 counts only if the peak had reached 0.3. Smaller dips are not renewals.
  return *tracker.previous - used >= 0.2 || (tracker.peak >= 0.3 && used <= 0.1);
}

}  // namespace

std::vector<LimitAlert> evaluate_limit_alerts(std::map<std::string, AlertTracker>& trackers,
                                              const std::vector<ProviderSnapshot>& snapshots,
                                              const NotchPreferences& prefs) {
  std::vector<LimitAlert> alerts;
  for (const ProviderSnapshot& snapshot : snapshots) {
    const LimitWindow* window = headline_window(snapshot);
    // A snapshot without a figure leaves its tracker untouched, so the next figure is compared
    // with the last real one.
    if (window == nullptr || !window->used_fraction) continue;
    const double used = *window->used_fraction;
    const auto preference = prefs.profiles.find(snapshot.id);
    const bool muted = preference != prefs.profiles.end() && preference->second.muted;
    AlertTracker& tracker = trackers[snapshot.id];
    // The old flag is kept before it is set, because it decides below whether this is the first
    // sight.
    const bool seen = tracker.seen;
    tracker.seen = true;
    const std::uint8_t level = level_of(used);

    auto queue = [&](LimitAlert::Kind kind, std::uint8_t crossed) {
      alerts.push_back({kind, *window, crossed, alert_title(snapshot), snapshot.id});
    };
    // Reads the tracker's level from the previous evaluation, so it has to run before that level
    // is overwritten. Going from 0.5 to 1.0 queues both alerts when both preferences are on.
    auto check_levels = [&] {
      for (const std::uint8_t candidate : kLevels) {
        if (candidate > level || candidate <= tracker.level) continue;
        if (candidate == 80 && prefs.alerts.threshold) queue(LimitAlert::Kind::Threshold, candidate);
        if (candidate == 100 && prefs.alerts.limit_reached) queue(LimitAlert::Kind::LimitReached, candidate);
      }
    };

    if (seen) {
      if (renewed(tracker, *window, used)) {
        // The peak must be read before it is cleared. A window that never got to 0.15 renews
        // without an alert.
        if (tracker.peak >= 0.15 && !muted && prefs.alerts.reset) queue(LimitAlert::Kind::Reset, 0);
        tracker.peak = 0.0;
        tracker.level = 0;
        // The level was just cleared, so a renewed window that is already at 0.8 or more has its
        // crossing told again.
        if (!muted && used >= 0.8) check_levels();
      } else if (!muted && level > tracker.level) {
        check_levels();
      }
    }
    // This also runs for muted accounts, so unmuting one does not bring up a crossing that
    // happened meanwhile.
    tracker.level = level;
    tracker.peak = std::max(tracker.peak, used);
    tracker.previous = used;
    // A window without a reset time leaves the last known one in place for later comparison.
    if (window->resets_at_ms) tracker.resets_at_ms = window->resets_at_ms;
  }
  return alerts;
}

std::string alert_title(const ProviderSnapshot& snapshot) {
  return std::string(snapshot.provider == "claude" ? "Claude" : "Codex") + " \u00B7 " + snapshot.label;
}

std::string alert_window_label(const LimitWindow& window, std::string_view locale) {
  auto text = [&](std::string_view key, std::optional<std::uint64_t> count = std::nullopt) {
    if (!count) return i18n::translate(locale, key);
    const i18n::MessageArg arg("count", *count);
    return i18n::translate(locale, key, std::span(&arg, 1));
  };
  if (window.label == "session") return text("native.notch.windowSession");
  if (window.label == "weeklyAll") return text("native.notch.windowWeeklyAll");
  if (window.label == "longWindow") return text("native.notch.windowLong");
  if (window.label == "perModel") return text("native.notch.windowPerModel");
  // A label outside the known set is shown as it stands; only "duration" is worded from the
  // length.
  if (window.label != "duration") return window.label;
  // A missing duration counts as 0 and so takes the session wording.
  const std::uint64_t ms = window.duration_ms.value_or(0);
  if (ms < 1000) return text("native.notch.windowSession");
  if (ms < 3'600'000) return text("native.notch.windowMinutes", ms / 60'000);
  if (ms < 86'400'000) return text("native.notch.windowHours", ms / 3'600'000);
  // Whole days only: 604,800,000 ms gives 7 and reads as weekly, while 8 days falls through to the
  // counted form.
  const std::uint64_t days = ms / 86'400'000;
  if (days == 7) return text("native.notch.windowWeekly");
  if (days == 30) return text("native.notch.windowMonthly");
  return text("native.notch.windowDays", days);
}

std::pair<std::string, std::string> alert_texts(const LimitAlert& alert, std::string_view locale) {
  const std::string window = alert_window_label(alert.window, locale);
  auto text = [&](std::string_view key, std::initializer_list<i18n::MessageArg> args) {
    const std::vector<i18n::MessageArg> list(args);
    return i18n::translate(locale, key, list);
  };
  switch (alert.kind) {
    case LimitAlert::Kind::Threshold:
      return {text("native.notch.alertThresholdTitle", {{"title", alert.title}, {"percent", alert.level}}),
              text("native.notch.alertThresholdBody", {{"percent", alert.level}, {"window", window}})};
    case LimitAlert::Kind::LimitReached:
      return {text("native.notch.alertLimitTitle", {{"title", alert.title}}),
              text("native.notch.alertLimitBody", {{"window", window}})};
    case LimitAlert::Kind::Reset:
      return {text("native.notch.alertResetTitle", {{"title", alert.title}}),
              text("native.notch.alertResetBody", {{"window", window}})};
  }
  // Reached only by a kind outside the enumeration; both texts are then empty.
  return {};
}

}  // namespace quenda::notch
