// The user's preferences as one record: its sections, their defaults, and the cleaning of the
// desktop's name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Every field at its default; the desktop name is default_desktop_name.
Preferences default_preferences();

// Control characters made blanks, white space trimmed, at most 48 characters; nothing when that
// leaves nothing.
std::optional<std::string> clean_desktop_name(std::optional<std::string_view> name);
// The host name without ".local", cleaned; "Quenda" when there is none. Computed once.
const std::string& default_desktop_name();

}  // namespace quenda
