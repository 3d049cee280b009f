// The development-browser manager: one headless Chromium per session id the page chooses, with
// remote debugging open on the loopback interface only, where its sessions keep their folders,
// and the Chromium program the user chose.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/app.h"
#include "workspace/browser/chromium.h"
#include "workspace/browser/endpoint.h"

namespace quenda::browser {

class BrowserProcess;

// One running development browser, as browser_start, browser_status and browser_list answer it.
struct BrowserSession {
  std::string session_id;
  std::uint16_t port = 0;  // DevTools port
  std::string ws_url;      // the browser target's WebSocket
  std::uint32_t pid = 0;   // Chromium's process id, also its group's
  std::filesystem::path profile_dir;
  std::filesystem::path binary;
  std::optional<std::filesystem::path> port_file;  // the project panel's `port` when this session owns it
  bool owns_project_panel = false;                 // portOwner "self", else "other"
  std::optional<std::string> port_owner_session;   // the live other owner of the project panel
  std::filesystem::path downloads_dir;
  bool global_port = false;  // owns the home folder's panel
};

// The record as the page receives it.
host::Json to_json(const BrowserSession& session);

// What a page asks to start.
struct BrowserStart {
  std::string session_id;
  std::string cwd;  // the project folder
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string origin;  // the page's origin, the one DevTools accepts connections from
  std::optional<std::string> start_url;
};

// Limits and places a test may change.
struct BrowserOptions {
  ChromiumPlaces places;
  std::chrono::milliseconds endpoint_limit{20'000};  // for the DevTools endpoint to show
  std::chrono::milliseconds stop_grace{500};         // between SIGTERM and SIGKILL
};

class BrowserManager {
 public:
  // Folders under the temporary folder and no chosen Chromium.
  BrowserManager();
  // `base_dir` is "dev-browser" in the data folder; `chromium_path` the saved devBrowser.chromiumPath.
  BrowserManager(std::weak_ptr<host::AppHandle> app, std::filesystem::path base_dir, std::filesystem::path home_dir,
                 std::optional<std::string> chromium_path, BrowserOptions options = {});
  BrowserManager(const BrowserManager&) = delete;
  BrowserManager& operator=(const BrowserManager&) = delete;
  ~BrowserManager();

  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::filesystem::path& home_dir() const { return home_dir_; }
  // The Chromium user-data folder of a session, kept between its runs.
  std::filesystem::path profile_dir(std::string_view session_id) const;

  // The Chromium path the user chose, or none.
  std::optional<std::string> configured_chromium_path() const;
  // Replaces it; set_preferences calls this after every save.
  void set_chromium_path(std::optional<std::string> path);

  // Starts the session's browser, or answers the live one as it is; the failure's message
  // otherwise. Blocks up to a little over the endpoint limit. Starts and stops of one session id
  // run one at a time.
  std::variant<BrowserSession, std::string> start_session(const BrowserStart& request);
  // Stops the session's browser (SIGTERM to its group, SIGKILL after the grace), releases its
  // panel folders and removes its owner file; with `purge` its session folder goes too. An invalid
  // id does nothing.
  void stop_session(std::string_view session_id, bool purge);
  // Stops every recorded browser, one after the other, keeping their profiles: the program's exit
  // sequence calls this.
  void stop_all_sessions();
  // The live session of that id; a dead entry is dropped.
  std::optional<BrowserSession> find_live_session(std::string_view session_id);
  // Every live session, ordered by id byte by byte; dead entries are dropped.
  std::vector<BrowserSession> list_sessions();

 private:
  struct Entry {
    BrowserSession session;
    std::string cwd;
    std::shared_ptr<StderrTail> tail;
    std::shared_ptr<BrowserProcess> process;
  };

  std::shared_ptr<std::mutex> session_lock(const std::string& session_id);
  std::string app_origin() const;
  std::variant<BrowserSession, std::string> launch(const BrowserStart& request);

  std::weak_ptr<host::AppHandle> app_;
  std::filesystem::path base_dir_;
  std::filesystem::path home_dir_;
  BrowserOptions options_;
  mutable std::mutex chromium_mutex_;
  std::optional<std::string> chromium_path_;
  std::mutex sessions_mutex_;
  std::map<std::string, Entry, std::less<>> sessions_;
  // One lock per session id, held through a start or a stop of that id.
  std::mutex session_locks_mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> session_locks_;
};

// Whether DevTools may take connections from `origin`: the page's own origin (`app_scheme` with the
// host localhost) or an http origin of this computer's loopback names, with a port or not, and
// nothing after.
bool origin_allowed(std::string_view origin, std::string_view app_scheme);
// Whether `url` may be the page a browser opens: empty, or of the schemes http, https, file, about
// or data, and never beginning with "-", which Chromium would read as a switch.
bool start_url_allowed(std::string_view url);
// Not empty, no "/", no "..", no NUL.
bool session_id_valid(std::string_view session_id);

}  // namespace quenda::browser
