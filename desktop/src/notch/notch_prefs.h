// The overlay's section of the preferences as the page sees it: read from the held record, stored
// with a new visibility, and announced with "notch://prefs".
#pragma once

#include <optional>
#include <string>

#include "host/app.h"
#include "prefs/prefs.h"

namespace quenda::notch {

// Stores a new notch visibility and tells the page with "notch://prefs"; answers the save's
// failure text, or nothing (then nothing is emitted).
std::optional<std::string> prefs_set_notch_visibility(host::AppHandle& app, PrefsState& state,
                                                      NotchVisibility visibility);
// The notch section of the held record, or the notch defaults when PrefsState is not registered.
NotchPreferences notch_prefs_snapshot(host::AppHandle& app);
// Emits "notch://prefs" with the held notch section.
void emit_notch_prefs(host::AppHandle& app);

}  // namespace quenda::notch
