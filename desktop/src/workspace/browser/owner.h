// Who owns a development browser: the owner record each browser leaves in its profile folder and
// in the `.dev-browser-panel` folders it publishes its port in, and the sweep that cleans up after
// a desktop program that ended without stopping its browsers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::browser {

struct Owner {
  std::uint32_t app_pid = 0;       // the quenda-desktop that started the browser
  std::uint32_t chromium_pid = 0;  // leads a process group of its own
  std::uint16_t port = 0;          // DevTools port
  std::string session_id;
  std::string cwd;                 // the project folder as the page sent it
  std::optional<std::uint32_t> pid;  // the desktop once more; written by every desktop
  bool operator==(const Owner&) const = default;
};

// Reads leniently (missing members at 0 or empty, unknown ones skipped); a file that cannot be read,
// or holds a member of the wrong type or range, a member twice, or anything after the object,
// is no owner.
std::optional<Owner> parse_owner(std::string_view text);
std::optional<Owner> read_owner_file(const std::filesystem::path& file);

// Not 0, and signal 0 reaches it; a refusal for lack of permission counts as not alive.
bool process_alive(std::uint32_t pid);

// Removes the `port` and `owner.json` of the panel folder when that owner (session and desktop)
// holds it; anything else is left alone, and nothing is reported.
void release_panel_port(const std::filesystem::path& panel_dir, std::string_view session_id, std::uint32_t app_pid);

// For every session folder under `base_dir` whose desktop program is gone: kills its Chromium when
// that process still names the session's profile, removes the owner file and releases the panel
// folders of its project and of `home_dir`. Sessions of this or another running desktop are left.
void sweep_stale_browser_sessions(const std::filesystem::path& base_dir, const std::filesystem::path& home_dir);

}  // namespace quenda::browser
