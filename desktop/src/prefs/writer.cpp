/*
 * Turns a preferences record into JSON text and saves it as one file. Members are written in the
 * order listed here. Their names and the enumeration names must match what the reader asks for,
 * since a name changed on one side alone would be skipped or refused at the next load. A failed
 * save answers with a text, a good one with nothing.
 */
#include "prefs/writer.h"

#include <system_error>

#include "lib/atomic_file.h"

namespace quenda {

namespace {

using Ordered = nlohmann::ordered_json;

// Written as null instead of being left out; the reader takes null as no value.
Ordered optional_text(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

std::string_view reset_format_name(ResetTimeFormat format) {
  return format == ResetTimeFormat::Remaining ? "remaining" : "automatic";
}

}  // namespace

std::string_view notch_visibility_name(NotchVisibility visibility) {
  switch (visibility) {
    case NotchVisibility::Collapsed: return "collapsed";
    case NotchVisibility::Hidden: return "hidden";
    // Open leaves the switch for the return below, which also answers for a value outside the
    // enumeration.
    case NotchVisibility::Open: break;
  }
  return "open";
}

Ordered notch_prefs_json(const NotchPreferences& notch) {
  // Made an object from the start, so an empty map is written as {}. A plain Ordered would be
  // null, which the reader refuses.
  Ordered profiles = Ordered::object();
  for (const auto& [id, profile] : notch.profiles) {
    profiles[id] = Ordered{{"enabled", profile.enabled}, {"alias", optional_text(profile.alias)}, {"muted", profile.muted}};
  }
  // The library makes a braced list an object only when each item is a pair that starts with a
  // string; one item of another shape would turn it all into an array.
  return Ordered{
      {"visibility", notch_visibility_name(notch.visibility)},
      {"profiles", std::move(profiles)},
      {"order", notch.order},
      {"hideDefaultWhenDuplicate", notch.hide_default_when_duplicate},
      {"watchLimit", notch.watch_limit},
      {"criticalLimit", notch.critical_limit},
      {"alerts", Ordered{{"threshold", notch.alerts.threshold},
                         {"limitReached", notch.alerts.limit_reached},
                         {"reset", notch.alerts.reset}}},
      {"resetTimeFormat", reset_format_name(notch.reset_time_format)},
  };
}

// Every field is written, defaults included, so changing a default later does not alter what a
// saved file says.
Ordered preferences_json(const Preferences& prefs) {
  return Ordered{
      {"appearance", prefs.appearance},
      {"terminal", Ordered{{"shell", optional_text(prefs.terminal.shell)},
                           {"args", prefs.terminal.args},
                           {"lang", optional_text(prefs.terminal.lang)},
                           {"pathPrefix", prefs.terminal.path_prefix}}},
      {"projectRoots", prefs.project_roots},
      {"devBrowser", Ordered{{"chromiumPath", optional_text(prefs.dev_browser.chromium_path)}}},
      {"window", Ordered{{"backdrop", prefs.window.backdrop}}},
      {"network", Ordered{{"desktopName", prefs.network.desktop_name},
                          {"requireApproval", prefs.network.require_approval},
                          {"keepAwakeWhilePaired", prefs.network.keep_awake_while_paired}}},
      {"notch", notch_prefs_json(prefs.notch)},
      {"agents", Ordered{{"activeProfile", Ordered{{"claude", prefs.agents.active_profile.claude},
                                                   {"codex", prefs.agents.active_profile.codex}}}}},
  };
}

std::string preferences_file_text(const Preferences& prefs) {
  // Texts that are not UTF-8 cannot come from JSON input, but a replacement beats a throw here.
  return preferences_json(prefs).dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::optional<std::filesystem::path> preferences_path(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  return *config_dir / "preferences.json";
}

std::optional<std::string> prefs_save(const std::optional<std::filesystem::path>& file, const Preferences& prefs) {
  // Has to come before the first use of `file`, which is empty when there is no configuration
  // folder.
  if (!file) return std::string("sem diretorio de configuracao");
  std::error_code error;
  // A folder that already exists is not an error, so this can run at each save.
  std::filesystem::create_directories(file->parent_path(), error);
  if (error) return "criar " + file->parent_path().string() + ": " + error.message();
  return write_file_atomic(*file, preferences_file_text(prefs));
}

}  // namespace quenda
