// The limit alerts of the usage bar: each account's tracker remembers the headline window's last
// figure, so a crossing of 80 % or 100 % and a renewal are told once, never the state at start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notch/usage/records.h"
#include "prefs/prefs.h"

namespace quenda::notch {

struct AlertTracker {
  std::optional<std::uint64_t> resets_at_ms;  // of the headline window at the last evaluation with one
  std::optional<double> previous;             // used fraction at the last evaluation
  double peak = 0.0;                          // highest used fraction since the last renewal
  bool seen = false;
  std::uint8_t level = 0;  // 0, 80 or 100
};

struct LimitAlert {
  enum class Kind { Threshold, LimitReached, Reset };
  Kind kind = Kind::Threshold;
  LimitWindow window;      // the headline window
  std::uint8_t level = 0;  // the level crossed, for Threshold
  std::string title;       // alert_title of the snapshot
  std::string account_id;
};

// Evaluates the headline window of each snapshot against its tracker (created on first sight, and
// then only recording) and answers the alerts the preferences ask for, in order. Muted accounts
// update their trackers silently.
std::vector<LimitAlert> evaluate_limit_alerts(std::map<std::string, AlertTracker>& trackers,
                                              const std::vector<ProviderSnapshot>& snapshots,
                                              const NotchPreferences& prefs);

// "Claude · <label>" or "Codex · <label>".
std::string alert_title(const ProviderSnapshot& snapshot);
// The window's name in the notification texts, in `locale`.
std::string alert_window_label(const LimitWindow& window, std::string_view locale);
// The title and body of an alert's notification, in `locale`.
std::pair<std::string, std::string> alert_texts(const LimitAlert& alert, std::string_view locale);

}  // namespace quenda::notch
