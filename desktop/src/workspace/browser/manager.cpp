/*
 * Maps session ids to running browsers and carries each through start, lookup and stop. A start
 * checks the request, takes that id's lock, answers a live browser if there is one, and otherwise
 * launches: sweep, spawn, endpoint, ownership records, map entry, exit watcher. The id's lock is
 * taken before sessions_mutex_, which is held just for short map work, so a slow launch does not
 * block other sessions. The exit watcher never touches the map; entries of ended browsers go at
 * the next lookup or listing.
 */
#include "workspace/browser/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "i18n/catalog.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "workspace/browser/launch.h"
#include "workspace/browser/owner.h"

namespace quenda::browser {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// sweep_stale_browser_sessions spells this folder name out itself, so the two must change
// together.
constexpr const char* kPanelFolder = ".dev-browser-panel";
constexpr std::chrono::milliseconds kStopStep{25};
constexpr std::uint32_t kMinWidth = 320;
constexpr std::uint32_t kMinHeight = 240;
constexpr std::uint32_t kDefaultWidth = 1200;
constexpr std::uint32_t kDefaultHeight = 800;

// Linux paths are arbitrary bytes while JSON text must be UTF-8, hence the lossy conversion.
std::string text_of(const fs::path& path) { return lossy_utf8(path.native()); }

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Folds A to Z only, whatever the locale. The size test comes first because this form of
// std::equal would otherwise read past the end of a shorter `b`.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A port as a browser writes it in an Origin: 1 to 65535, digits only, no leading zero.
bool origin_port(std::string_view text) {
  // Five digits at most keep the value within 99999, so the conversion below cannot overflow or
  // fail; the final range test then refuses 65536 and up.
  if (text.empty() || text.size() > 5 || text.front() == '0' ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value >= 1 && value <= 65535;
}

// Runs `body` on a thread of its own named `name`; the system's text when it cannot start.
template <class Body>
std::optional<std::string> start_thread(std::string name, Body body) {
  // The thread is detached, so `body` has to own or share everything it uses. std::thread throws
  // system_error when no thread can be made, and what `body` captured is then released.
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& error) {
    return error.code().message();
  }
}

}  // namespace

// The id becomes a folder name under base_dir_, which a purge deletes whole. ".." is refused
// anywhere, so "a..b" fails too; a NUL would cut the path short in system calls.
bool session_id_valid(std::string_view session_id) {
  return !session_id.empty() && session_id.find('/') == std::string_view::npos &&
         session_id.find("..") == std::string_view::npos && session_id.find('\0') == std::string_view::npos;
}

bool origin_allowed(std::string_view origin, std::string_view app_scheme) {
  if (origin == std::string(app_scheme) + "://localhost") return true;
  if (!origin.starts_with("http://")) return false;
  std::string_view host = origin.substr(7);
  std::string_view port;
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!origin_port(port)) return false;
  }
  return host == "localhost" || host == "127.0.0.1";
}

bool start_url_allowed(std::string_view url) {
  if (url.empty()) return true;
  if (url.front() == '-') return false;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (const char* allowed : {"http", "https", "file", "about", "data"}) {
    if (ascii_equal_folded(scheme, allowed)) return true;
  }
  return false;
}

// portOwner is "other" both when another owner holds the panel and when claiming it failed; in the
// second case portOwnerSession is null.
host::Json to_json(const BrowserSession& session) {
  return host::Json{
      {"sessionId", session.session_id},
      {"port", session.port},
      {"wsUrl", session.ws_url},
      {"pid", session.pid},
      {"profileDir", text_of(session.profile_dir)},
      {"binary", text_of(session.binary)},
      {"portFile", session.port_file ? host::Json(text_of(*session.port_file)) : host::Json(nullptr)},
      {"portOwner", session.owns_project_panel ? "self" : "other"},
      {"portOwnerSession",
       session.port_owner_session ? host::Json(*session.port_owner_session) : host::Json(nullptr)},
      {"downloadsDir", text_of(session.downloads_dir)},
      {"globalPort", session.global_port},
  };
}

BrowserManager::BrowserManager()
    : BrowserManager({}, fs::temp_directory_path() / "dev-browser", fs::temp_directory_path(), std::nullopt) {}

BrowserManager::BrowserManager(std::weak_ptr<host::AppHandle> app, fs::path base_dir, fs::path home_dir,
                               std::optional<std::string> chromium_path, BrowserOptions options)
    : app_(std::move(app)),
      base_dir_(std::move(base_dir)),
      home_dir_(std::move(home_dir)),
      options_(std::move(options)),
      chromium_path_(std::move(chromium_path)) {}

// Destruction does not end running browsers, since each exit watcher holds its own reference to
// the process. stop_all_sessions has to be called for that.
BrowserManager::~BrowserManager() = default;

fs::path BrowserManager::profile_dir(std::string_view session_id) const {
  return base_dir_ / std::string(session_id) / "profile";
}

std::optional<std::string> BrowserManager::configured_chromium_path() const {
  std::lock_guard lock(chromium_mutex_);
  return chromium_path_;
}

void BrowserManager::set_chromium_path(std::optional<std::string> path) {
  std::lock_guard lock(chromium_mutex_);
  chromium_path_ = std::move(path);
}

// The map holds weak references, so a lock lives only while some caller keeps the returned
// pointer. Callers must keep it for as long as they hold the mutex, or a second caller would be
// given a different one for the same id. Expired entries are cleared on each call.
std::shared_ptr<std::mutex> BrowserManager::session_lock(const std::string& session_id) {
  std::lock_guard lock(session_locks_mutex_);
  std::erase_if(session_locks_, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<std::mutex>& slot = session_locks_[session_id];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// Returns the scheme alone; origin_allowed appends "://localhost". Without an app, the default
// configuration's scheme serves.
std::string BrowserManager::app_origin() const {
  if (auto app = app_.lock()) return app->config().app_scheme;
  return host::Config{}.app_scheme;
}

std::optional<BrowserSession> BrowserManager::find_live_session(std::string_view session_id) {
  // Declared before the lock so that it is destroyed after the unlock: dropping the last reference
  // may reap the process, which should not hold up the other sessions.
  std::shared_ptr<BrowserProcess> dropped;
  std::lock_guard lock(sessions_mutex_);
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return std::nullopt;
  if (found->second.process->alive()) return found->second.session;
  dropped = std::move(found->second.process);
  sessions_.erase(found);
  return std::nullopt;
}

std::vector<BrowserSession> BrowserManager::list_sessions() {
  std::vector<BrowserSession> live;
  {
    std::lock_guard lock(sessions_mutex_);
    std::erase_if(sessions_, [](const auto& entry) { return !entry.second.process->alive(); });
    for (const auto& [id, entry] : sessions_) live.push_back(entry.session);
  }
  // The map is ordered by its ids already; the sort says the order the page relies on.
  std::sort(live.begin(), live.end(),
            [](const BrowserSession& a, const BrowserSession& b) { return a.session_id < b.session_id; });
  return live;
}

std::variant<BrowserSession, std::string> BrowserManager::start_session(const BrowserStart& request) {
  if (!session_id_valid(request.session_id)) return i18n::tr("native.error.sessionIdInvalid");
  if (!origin_allowed(request.origin, app_origin())) return i18n::tr("native.error.originRefused");
  if (request.start_url && !start_url_allowed(*request.start_url)) {
    return i18n::tr("native.error.argumentInvalid", {{"name", "startUrl"}});
  }
  // A relative folder is refused because its meaning would depend on the program's current
  // directory.
  if (request.cwd.empty() || !request.cwd.starts_with('/') || !is_folder(request.cwd)) {
    return i18n::tr("native.error.folderNotFoundPath", {{"path", lossy_utf8(request.cwd)}});
  }
  const auto serialised = session_lock(request.session_id);
  std::lock_guard one_at_a_time(*serialised);
  // A second start of the same id waits for the first and then gets its browser, whatever size or
  // URL it asked for itself.
  if (auto live = find_live_session(request.session_id)) return *live;
  return launch(request);
}

std::variant<BrowserSession, std::string> BrowserManager::launch(const BrowserStart& request) {
  // Runs before the profile is used, so that a Chromium left on it by a dead desktop is killed and
  // the panels that desktop held are released before this session claims them.
  sweep_stale_browser_sessions(base_dir_, home_dir_);
  const auto program = find_chromium(home_dir_, configured_chromium_path(), options_.places);
  if (!program) return i18n::tr("native.error.chromiumMissing");

  const fs::path profile = profile_dir(request.session_id);
  std::error_code error;
  fs::create_directories(profile, error);
  if (error) return i18n::tr("native.error.profileCreate", {{"error", error.message()}});
  // The profile outlives each run, so these may be left from the last one. The Singleton entries
  // would make Chromium think the profile is in use, and an old DevToolsActivePort would be read
  // as the new browser's endpoint. Failures to remove are ignored.
  for (const char* stale : {"SingletonLock", "SingletonSocket", "SingletonCookie", "DevToolsActivePort"}) {
    fs::remove(profile / stale, error);
  }
  const fs::path project_panel = fs::path(request.cwd) / kPanelFolder;
  const fs::path home_panel = home_dir_ / kPanelFolder;
  make_panel_downloads(project_panel);

  // The minimum applies to requested sizes: a width of 100 becomes 320, and no width becomes 1200.
  const std::uint32_t width = request.width ? std::max(*request.width, kMinWidth) : kDefaultWidth;
  const std::uint32_t height = request.height ? std::max(*request.height, kMinHeight) : kDefaultHeight;
  auto spawned = BrowserProcess::spawn(
      *program, launch_chromium(*program, profile, request.origin, width, height, request.start_url.value_or("")),
      home_dir_);
  if (auto* failure = std::get_if<std::string>(&spawned)) return std::move(*failure);
  // From here on, a failure drops the last reference to the process, which kills its group and
  // reaps it.
  std::shared_ptr<BrowserProcess> process = std::get<std::shared_ptr<BrowserProcess>>(std::move(spawned));
  Fd errors = process->take_errors();
  if (!errors) return std::string("Sem stderr do Chromium");
  auto tail = std::make_shared<StderrTail>();
  auto channel = std::make_shared<EndpointChannel>();
  // The reader has to run before the wait below, since it feeds the channel; it also keeps the
  // pipe from filling up and blocking Chromium.
  if (auto failure = start_thread("browser-stderr-" + request.session_id,
                                  [errors = std::make_shared<Fd>(std::move(errors)), tail, channel] {
                                    // The lambda's captures are const inside it, so the Fd sits
                                    // behind a shared_ptr to be movable here.
                                    read_browser_stderr(std::move(*errors), tail, channel);
                                  })) {
    return *failure;
  }
  auto endpoint = wait_for_devtools_endpoint(*process, *channel, profile, *tail, options_.endpoint_limit);
  if (auto* failure = std::get_if<std::string>(&endpoint)) return std::move(*failure);
  const DevToolsEndpoint& devtools = std::get<DevToolsEndpoint>(endpoint);

  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto chromium_pid = static_cast<std::uint32_t>(process->pid());
  // The start time lets a later sweep tell this Chromium from an unrelated process that was given
  // the same id.
  const Owner owner{self, chromium_pid, devtools.port, request.session_id, request.cwd, self,
                    process_start_time(chromium_pid)};
  // The browser works without this record, so a failure is only logged. The cost comes if the
  // desktop dies: the sweep finds abandoned browsers through this file.
  if (auto failure = write_owner_file(profile / "owner.json", owner)) {
    log_line("browser: owner.json da sessao nao gravado: " + *failure);
  }

  BrowserSession session;
  session.session_id = request.session_id;
  session.port = devtools.port;
  session.ws_url = devtools.ws_url;
  session.pid = chromium_pid;
  session.profile_dir = profile;
  session.binary = *program;
  session.downloads_dir = project_panel / "downloads";
  // Losing the panel does not fail the start. If session A already holds the project, session B
  // still runs, with no port file and "A" as the panel's owner; a failed claim leaves both fields
  // unset. The home panel is claimed separately, so a session can own one and not the other.
  const PanelClaim project_claim = claim_panel_port(project_panel, owner);
  if (std::holds_alternative<Claimed>(project_claim)) {
    session.owns_project_panel = true;
    session.port_file = project_panel / "port";
  } else if (const auto* held = std::get_if<Held>(&project_claim)) {
    session.port_owner_session = held->owner.session_id;
  }
  session.global_port = std::holds_alternative<Claimed>(claim_panel_port(home_panel, owner));

  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.insert_or_assign(request.session_id, Entry{session, request.cwd, tail, process});
  }
  // The watcher gets its own reference to the process, so it can still wait and reap after
  // stop_session has dropped the map entry.
  ExitWatch watch{request.session_id, process, profile, project_panel, home_panel, tail, app_};
  if (auto failure = start_thread("browser-wait-" + request.session_id, [watch] { watch_browser_exit(watch); })) {
    // Nobody would reap it or tidy up after it: it goes now, with its files.
    {
      std::lock_guard lock(sessions_mutex_);
      sessions_.erase(request.session_id);
    }
    process->signal_group(SIGKILL);
    process->reap();
    fs::remove(profile / "owner.json", error);
    release_panel_port(project_panel, request.session_id, self);
    release_panel_port(home_panel, request.session_id, self);
    return *failure;
  }
  return session;
}

void BrowserManager::stop_session(std::string_view session_id, bool purge) {
  if (!session_id_valid(session_id)) return;
  const std::string id(session_id);
  const auto serialised = session_lock(id);
  std::lock_guard one_at_a_time(*serialised);
  std::optional<Entry> entry;
  {
    std::lock_guard lock(sessions_mutex_);
    if (auto found = sessions_.find(id); found != sessions_.end()) {
      // Taken out of the map first, so lookups stop offering a browser that is on its way out. A
      // new start of this id waits on the id's lock.
      entry = std::move(found->second);
      sessions_.erase(found);
    }
  }
  if (entry && entry->process->alive()) {
    entry->process->signal_group(SIGTERM);
    const auto deadline = SteadyClock::now() + options_.stop_grace;
    // Waits in steps of at most 25 ms, the last one cut to the deadline: a grace of 60 ms gives
    // 25, 25 and 10. The wait returns as soon as the browser ends, so a quick exit does not use up
    // the grace.
    while (!entry->process->wait_until(std::min(SteadyClock::now() + kStopStep, deadline)) &&
           SteadyClock::now() < deadline) {
    }
    if (entry->process->alive()) entry->process->signal_group(SIGKILL);
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The project folder is known only from the entry, so without one no panel is released here; the
  // owner file and the purge below still apply.
  if (entry) {
    release_panel_port(fs::path(entry->cwd) / kPanelFolder, id, self);
    release_panel_port(home_dir_ / kPanelFolder, id, self);
  }
  std::error_code ignored;
  fs::remove(profile_dir(id) / "owner.json", ignored);
  // This is the profile's parent folder, so everything kept for the session goes with it.
  if (purge) fs::remove_all(base_dir_ / id, ignored);
}

void BrowserManager::stop_all_sessions() {
  std::vector<std::string> ids;
  {
    // The ids are copied because stop_session locks this same mutex, which is not recursive, and
    // erases from the map being walked.
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, entry] : sessions_) ids.push_back(id);
  }
  // The graces add up: three browsers that ignore SIGTERM take about 1.5 s at the default 500 ms.
  for (const std::string& id : ids) stop_session(id, false);
}

}  // namespace quenda::browser
