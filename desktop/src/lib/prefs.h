// The user's preferences: one record, held by the managed state PrefsState and stored whole as
// `preferences.json` in the configuration folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {
class AppHandle;
}

namespace quenda {

struct TerminalPreferences {
  std::optional<std::string> shell;     // program of new terminals
  std::vector<std::string> args;        // its arguments
  std::optional<std::string> lang;      // LANG of terminals
  std::vector<std::string> path_prefix; // folders put in front of PATH
  bool operator==(const TerminalPreferences&) const = default;
};

struct DevBrowserPreferences {
  std::optional<std::string> chromium_path;  // Chromium program chosen by the user
  bool operator==(const DevBrowserPreferences&) const = default;
};

struct WindowPreferences {
  std::string backdrop = "auto";  // stored for the page; the window does not act on it
  bool operator==(const WindowPreferences&) const = default;
};

struct StoredNetworkPreferences {
  std::string desktop_name;             // always cleaned and non-empty once read
  bool require_approval = false;        // pairing asks for approval
  bool keep_awake_while_paired = false; // keep the computer awake while a phone is connected
  bool operator==(const StoredNetworkPreferences&) const = default;
};

enum class NotchVisibility { Open, Collapsed, Hidden };
enum class ResetTimeFormat { Automatic, Remaining };

struct ProfilePreference {
  bool enabled = true;
  std::optional<std::string> alias;
  bool muted = false;
  bool operator==(const ProfilePreference&) const = default;
};

struct AlertPreference {
  bool threshold = false;
  bool limit_reached = false;
  bool reset = false;
  bool operator==(const AlertPreference&) const = default;
};

struct NotchPreferences {
  NotchVisibility visibility = NotchVisibility::Open;
  std::map<std::string, ProfilePreference> profiles;  // by id, byte order
  std::vector<std::string> order;                     // account ids as the bar shows them
  bool hide_default_when_duplicate = true;
  double watch_limit = 0.5;     // usage fraction at which a window is watched
  double critical_limit = 0.7;  // usage fraction at which a window is critical
  AlertPreference alerts;
  ResetTimeFormat reset_time_format = ResetTimeFormat::Automatic;
  bool operator==(const NotchPreferences&) const = default;
};

struct ActiveProfiles {
  std::string claude;  // empty: no profile chosen
  std::string codex;
  bool operator==(const ActiveProfiles&) const = default;
};

struct AgentPreferences {
  ActiveProfiles active_profile;
  bool operator==(const AgentPreferences&) const = default;
};

struct Preferences {
  std::string appearance = "system";
  TerminalPreferences terminal;
  std::vector<std::string> project_roots{"~/Projects"};
  DevBrowserPreferences dev_browser;
  WindowPreferences window;
  StoredNetworkPreferences network;
  NotchPreferences notch;
  AgentPreferences agents;
  bool operator==(const Preferences&) const = default;
};

// A value that does not read as preferences: its `what()` says where and why.
struct PrefsReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every field at its default; the desktop name is default_desktop_name.
Preferences default_preferences();

// Control characters made blanks, white space trimmed, at most 48 characters; nothing when that
// leaves nothing.
std::optional<std::string> clean_desktop_name(std::optional<std::string_view> name);
// The host name without ".local", cleaned; "Quenda" when there is none. Computed once.
const std::string& default_desktop_name();

// Reads a parsed JSON value as preferences: unknown keys skipped, missing fields at their
// defaults, wrong types and unknown enumeration names refused. Throws PrefsReadError.
Preferences preferences_from_json(const nlohmann::json& value);
// Reads the text of a preferences file by the same rules; a field given twice in one record is
// refused too, and only white space may follow the object. Throws PrefsReadError.
Preferences preferences_from_text(std::string_view text);
NotchPreferences notch_prefs_from_json(const nlohmann::json& value);
NotchVisibility notch_visibility_from_json(const nlohmann::json& value);

// The whole record, members in declaration order, absent texts as null.
nlohmann::ordered_json preferences_json(const Preferences& prefs);
nlohmann::ordered_json notch_prefs_json(const NotchPreferences& notch);
std::string_view notch_visibility_name(NotchVisibility visibility);
// The bytes of `preferences.json`: two-space JSON with no line end after the closing brace.
std::string preferences_file_text(const Preferences& prefs);

// `preferences.json` in the configuration folder; nothing when that folder is unknown.
std::optional<std::filesystem::path> preferences_path(const std::optional<std::filesystem::path>& config_dir);

// The record in `file`, or the defaults when there is no file name, the file cannot be read, or
// any part of it does not read. Nothing is logged and nothing is written.
Preferences load_preferences(const std::optional<std::filesystem::path>& file);

// Writes the whole record to `file` through a temporary file and a rename, creating its folder;
// answers the failure text, or nothing.
std::optional<std::string> prefs_save(const std::optional<std::filesystem::path>& file, const Preferences& prefs);

// The held preferences. Readers copy them with snapshot; every writer goes through update, so two
// writers never lose each other's change and the held record never runs ahead of the file.
class PrefsState {
 public:
  PrefsState(Preferences initial, std::optional<std::filesystem::path> file);
  // The defaults, with no file: every save fails with "sem diretorio de configuracao".
  PrefsState();

  Preferences snapshot() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // Runs `change` on a copy of the held record, saves the copy and only then holds it. Writers run
  // one at a time; readers are blocked only for the copy and the swap. Answers the saved record,
  // or the save's failure text with the held record unchanged.
  std::variant<Preferences, std::string> update(const std::function<void(Preferences&)>& change);

 private:
  void replace(Preferences next);

  mutable std::mutex record_mutex_;
  std::mutex writers_;
  Preferences record_;
  std::optional<std::filesystem::path> file_;
};

// Stores a new notch visibility and tells the page with "notch://prefs"; answers the save's
// failure text, or nothing (then nothing is emitted).
std::optional<std::string> prefs_set_notch_visibility(host::AppHandle& app, PrefsState& state,
                                                      NotchVisibility visibility);
// The notch section of the held record, or the notch defaults when PrefsState is not registered.
NotchPreferences notch_prefs_snapshot(host::AppHandle& app);
// Emits "notch://prefs" with the held notch section.
void emit_notch_prefs(host::AppHandle& app);

}  // namespace quenda
