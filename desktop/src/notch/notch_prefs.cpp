/*
 * Serves the notch section of the preferences to the page and saves a new visibility, announcing
 * it once the save has succeeded.
 */
#include "notch/notch_prefs.h"

#include <utility>
#include <variant>

namespace quenda::notch {

NotchPreferences notch_prefs_snapshot(host::AppHandle& app) {
  auto state = app.state<PrefsState>();
  return state ? state->snapshot().notch : NotchPreferences{};
}

void emit_notch_prefs(host::AppHandle& app) { app.emit("notch://prefs", notch_prefs_json(notch_prefs_snapshot(app))); }

std::optional<std::string> prefs_set_notch_visibility(host::AppHandle& app, PrefsState& state,
                                                      NotchVisibility visibility) {
  auto saved = state.update([visibility](Preferences& prefs) { prefs.notch.visibility = visibility; });
  // A failed save leaves before the emit, so the page is not sent a change.
  if (auto* failure = std::get_if<std::string>(&saved)) return std::move(*failure);
  emit_notch_prefs(app);
  return std::nullopt;
}

}  // namespace quenda::notch
