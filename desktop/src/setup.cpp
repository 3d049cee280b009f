#include "setup.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands/remote_calls.h"
#include "commands/states.h"
#include "core/log_file.h"
#include "core/panic.h"
#include "core/quit.h"
#include "core/remote_prep.h"
#include "core/terminal_sessions.h"
#include "core/window.h"
#include "i18n/catalog.h"
#include "i18n/locale.h"
#include "lib/atomic_file.h"
#include "lib/clock.h"
#include "lib/log.h"
#include "notch/feed/feed.h"
#include "notch/refresh.h"
#include "prefs/prefs.h"
#include "workspace/browser/owner.h"
#include "workspace/journal/journal.h"

namespace quenda {

namespace {

// The program's own command line, as the kernel keeps it.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// The line a saved terminal's history gets when its tag is opened again, in the language of the
// moment.
std::string reopened_at_text() {
  const std::string_view locale = i18n::current_locale();
  const std::string date = journal::local_time_text(i18n::translate(locale, "native.format.dayMonth"));
  const std::string time = journal::local_time_text(i18n::translate(locale, "native.format.time"));
  const i18n::MessageArg args[] = {{"date", date}, {"time", time}};
  return i18n::translate(locale, "native.terminal.reopenedAt", args);
}

// The terminal sessions, each reading the preferences of the moment it starts, with the saved
// terminals in the folder `terminals` of the data folder and their "terminais-estado" thread.
std::shared_ptr<TerminalManager> make_terminal_manager(host::App& app, const std::shared_ptr<PrefsState>& prefs) {
  std::weak_ptr<host::AppHandle> weak = app.shared_from_this();
  terminal::TerminalManager::Options options;
  options.home = app.dirs().home.value_or(app.dirs().temp);
  options.prefs = [prefs] { return terminal::terminal_prefs_of(prefs->snapshot()); };
  options.timers = app.runtime().io().get_executor();
  options.translate = i18n::tr_pairs;
  options.on_exit = [weak](const terminal::ExitReport& report) {
    if (auto app = weak.lock()) app->emit("pty://exit", terminal::exit_report_json(report));
  };
  options.on_view = [weak](const terminal::TerminalView& view) {
    if (auto app = weak.lock()) app->emit("pty://view", terminal::view_json(view));
  };
  if (app.dirs().data) {
    options.journal = std::make_shared<journal::TerminalJournal>(*app.dirs().data / "terminals",
                                                                 reopened_at_text);
  }
  auto terminals = std::make_shared<TerminalManager>(std::move(options));
  terminals->start_view_expiry();
  try {
    terminals->start_state_thread();
  } catch (const std::system_error&) {
    // Without it the metadata misses only the agent sessions; the terminals themselves work.
  }
  return terminals;
}

// The keep-awake thread "quenda-awake", starting from the loaded preference. A thread that cannot
// be started is logged and its notices are dropped from then on.
std::shared_ptr<KeepAwakeHandle> start_keep_awake(bool enabled) {
  auto handle = std::make_shared<KeepAwakeHandle>();
  auto ends = bridge::make_keep_awake_channel();
  auto receiver = std::make_shared<bridge::KeepAwakeReceiver>(std::move(ends.receiver));
  try {
    spawn_guarded_thread("quenda-awake", [receiver, enabled] { bridge::keep_awake_worker(std::move(*receiver), enabled); });
    handle->sender = std::move(ends.sender);
  } catch (const std::system_error& e) {
    log_line(std::string("vigília indisponível: ") + e.what());
  }
  return handle;
}

// The watcher of the paths the page watches, with its "fs-watch" thread when the watcher exists.
std::shared_ptr<WatchRegistry> start_file_watching(host::App& app) {
  std::weak_ptr<host::AppHandle> weak = app.shared_from_this();
  auto registry = std::make_shared<WatchRegistry>([weak](const watch::FileChangeEvent& event) {
    if (auto app = weak.lock()) app->emit("fs://change", watch::file_change_json(event));
  });
  if (registry->has_watcher()) {
    spawn_required_thread("fs-watch", [registry] { registry->watch_loop(); }, "thread do observador de arquivos");
  }
  return registry;
}

// The usage overlay's state from the usage cache, with its two threads.
std::shared_ptr<NotchState> start_notch(host::App& app) {
  const host::AppDirs& dirs = app.dirs();
  const auto home = dirs.home.value_or(dirs.temp);
  const auto data = dirs.data.value_or(dirs.temp);
  auto notch = std::make_shared<NotchState>(notch::make_notch_state(
      app.shared_from_this(), home, data, notch::load_usage_cache(notch::usage_cache_path(data), now_ms())));
  if (notch->run->start()) {
    spawn_required_thread({}, [copy = *notch] { notch::notch_sessions_loop(copy); }, "failed to spawn thread");
    spawn_required_thread({}, [copy = *notch] { notch::usage_poll_loop(copy); }, "failed to spawn thread");
  }
  return notch;
}

// The development-browser manager, after the browsers a crashed run left behind are cleaned up.
std::shared_ptr<BrowserManager> make_browser_manager(host::App& app, std::optional<std::string> chromium_path) {
  const host::AppDirs& dirs = app.dirs();
  auto browsers = std::make_shared<BrowserManager>(app.shared_from_this(),
                                                   dirs.data.value_or(dirs.temp) / "dev-browser",
                                                   dirs.home.value_or(dirs.temp), std::move(chromium_path));
  browser::sweep_stale_browser_sessions(browsers->base_dir(), browsers->home_dir());
  return browsers;
}

// The tunnel supervisor over what the remote-access preparation found; the tunnel program itself
// starts with the first tunnel command that needs it.
std::shared_ptr<TunnelSupervisor> make_tunnel_supervisor(host::App& app, const RemoteAccess& remote,
                                                         const TunnelPaths& paths, const KeepAwakeHandle& keep_awake) {
  std::weak_ptr<host::AppHandle> weak = app.shared_from_this();
  tunnel::SupervisorSetup setup;
  setup.tunnel_bin = paths.tunnel_bin;
  setup.tor_bin = paths.tor_bin;
  setup.state_dir = paths.state_dir;
  setup.legacy_key = paths.legacy_key;
  setup.mobile_dir = remote.mobile_dir;
  setup.proxy_secret = remote.proxy_secret;
  setup.bridge_port = remote.bound_port;
  setup.desktop_pid = ::getpid();
  setup.keep_awake = keep_awake.sender;
  setup.hooks = remote.hooks;
  setup.emit = [weak](std::string_view event, const host::Json& payload) {
    if (auto app = weak.lock()) app->emit(event, payload);
  };
  return std::make_shared<TunnelSupervisor>(std::move(setup));
}

// The temporary files of writes that a killed program left in its folders, before anything there
// is read. One program runs per data folder, so every such file older than this start is stale.
void sweep_stale_temporaries(const host::AppDirs& dirs) {
  const std::time_t started = std::time(nullptr);
  std::vector<std::filesystem::path> folders;
  if (dirs.config) folders.push_back(*dirs.config);
  if (dirs.data) folders.insert(folders.end(), {*dirs.data, *dirs.data / "terminals", *dirs.data / "notch"});
  for (const auto& folder : folders) remove_stale_temporaries(folder, started);
}

}  // namespace

void setup_app(host::App& app) {
  redirect_stderr_to_log(app.dirs().logs);
  install_panic_logger();
  log_line("Quenda " + app.config().version + " iniciado, pid " + std::to_string(::getpid()));
  sweep_stale_temporaries(app.dirs());
  i18n::apply_startup_locale(app.dirs().config);

  const auto prefs_file = preferences_path(app.dirs().config);
  const Preferences loaded = load_preferences(prefs_file);
  auto keep_awake = start_keep_awake(loaded.network.keep_awake_while_paired);
  app.states().manage(keep_awake);
  auto prefs = std::make_shared<PrefsState>(loaded, prefs_file);
  app.states().manage(prefs);
  app.states().manage(make_terminal_manager(app, prefs));
  app.states().manage(start_file_watching(app));
  app.states().manage(std::make_shared<FindCache>());
  app.states().manage(std::make_shared<UsageCache>());
  app.states().manage(std::make_shared<PreviewRoots>());
  app.states().manage(std::make_shared<ScanRegistry>());
  app.states().manage(std::make_shared<OfficeQueue>());
  app.states().manage(start_notch(app));
  app.states().manage(make_browser_manager(app, loaded.dev_browser.chromium_path));

  if (auto remote = prepare_remote_access(app.shared_from_this(), command_line(),
                                          commands::remote_call_dispatcher(app.shared_from_this()));
      remote && remote->tunnel) {
    app.states().manage(make_tunnel_supervisor(app, *remote, *remote->tunnel, *keep_awake));
  }

  host::Window* main = app.window("main");
  if (main == nullptr || main->web_view() == nullptr) return;
  main->set_title(app.config().product_name);
  std::shared_ptr<host::AppHandle> handle = app.shared_from_this();
  start_window_watchdog(WindowHandle{handle, "main"});
  const SessionCount sessions = [weak = std::weak_ptr<host::AppHandle>(handle)]() -> std::optional<std::size_t> {
    auto app = weak.lock();
    return app ? open_terminal_sessions(*app) : std::nullopt;
  };
  main->on_event([weak = std::weak_ptr<host::AppHandle>(handle), sessions](host::WindowEvent& event) {
    if (auto app = weak.lock()) on_main_window_event(app, "main", sessions, event);
  });
}

}  // namespace quenda
