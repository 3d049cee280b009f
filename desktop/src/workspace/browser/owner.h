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
#include <variant>

namespace quenda::browser {

struct Owner {
  std::uint32_t app_pid = 0;       // the quenda-desktop that started the browser
  std::uint32_t chromium_pid = 0;  // leads a process group of its own
  std::uint16_t port = 0;          // DevTools port
  std::string session_id;
  std::string cwd;                 // the project folder as the page sent it
  std::optional<std::uint32_t> pid;  // the desktop once more; written by every desktop
  // When the Chromium process started, in clock ticks after boot as /proc/<pid>/stat says: with
  // it a later run tells that browser from a process that got its id afterwards. Files of older
  // versions lack it; older versions skip it as an unknown member.
  std::optional<std::uint64_t> chromium_start;
  bool operator==(const Owner&) const = default;
};

// Reads leniently (missing members at 0 or empty, unknown ones skipped); a file that cannot be read,
// or holds a member of the wrong type or range, a member twice, or anything after the object,
// is no owner. A symbolic link, a FIFO or any other non-regular file in the file's place is none
// either.
std::optional<Owner> parse_owner(std::string_view text);
std::optional<Owner> read_owner_file(const std::filesystem::path& file);

// The record as its file holds it: two-space JSON, members in order, no line feed at the end.
std::string owner_json(const Owner& owner);

// Creates the missing folders of `file`, then replaces the file whole (a temporary file renamed
// inside its folder, so a link at the file's name is replaced, never written through). The
// failure's text, or nothing.
std::optional<std::string> write_owner_file(const std::filesystem::path& file, const Owner& owner);

// Not 0, and signal 0 reaches it; a refusal for lack of permission counts as not alive. Only for
// the processes other runs name in their files: this program's own browsers are followed through
// their pidfds.
bool process_alive(std::uint32_t pid);

// The start time of a process, in clock ticks after boot; none when it cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The outcome of a claim of a panel folder.
struct Claimed {};
struct Held {
  Owner owner;  // the live owner that keeps the folder
};
struct ClaimFailed {
  std::string error;  // the operating system's text
};
using PanelClaim = std::variant<Claimed, Held, ClaimFailed>;

// Claims the `.dev-browser-panel` folder `panel_dir` for `owner`: held while the folder's owner is
// another session or another desktop one of whose processes lives; otherwise the folder is made
// (a link in its place is refused) and gets `port` (the port and "\n") and `owner.json`.
PanelClaim claim_panel_port(const std::filesystem::path& panel_dir, const Owner& owner);

// Removes the `port` and `owner.json` of the panel folder when that owner (session and desktop)
// holds it; anything else is left alone, and nothing is reported.
void release_panel_port(const std::filesystem::path& panel_dir, std::string_view session_id, std::uint32_t app_pid);

// Makes `downloads` inside the panel folder, the panel folder first; a link at the panel folder's
// place gets nothing. Failures are ignored: the browser runs without it.
void make_panel_downloads(const std::filesystem::path& panel_dir);

// For every session folder under `base_dir` whose desktop program is gone: kills its Chromium when
// that process is still the one the record names, removes the owner file and releases the panel
// folders of its project and of `home_dir`. Sessions of this or another running desktop are left.
void sweep_stale_browser_sessions(const std::filesystem::path& base_dir, const std::filesystem::path& home_dir);

}  // namespace quenda::browser
