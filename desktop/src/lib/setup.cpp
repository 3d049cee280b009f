#include "lib/setup.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "commands/states.h"
#include "i18n/catalog.h"
#include "i18n/locale.h"
#include "lib/log.h"
#include "lib/log_file.h"
#include "lib/panic.h"
#include "lib/prefs.h"
#include "lib/quit.h"
#include "lib/remote_prep.h"
#include "lib/terminal_sessions.h"
#include "lib/window.h"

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

// The terminal sessions, each reading the preferences of the moment it starts. Saved terminals and
// the "terminais-estado" thread come with the history journal.
std::shared_ptr<TerminalManager> make_terminal_manager(host::App& app, const std::shared_ptr<PrefsState>& prefs) {
  std::weak_ptr<host::AppHandle> weak = app.shared_from_this();
  terminal::TerminalManager::Options options;
  options.home = app.dirs().home.value_or(app.dirs().temp);
  options.prefs = [prefs] {
    const Preferences held = prefs->snapshot();
    return terminal::TerminalPrefs{held.terminal.shell, held.terminal.args, held.terminal.lang,
                                   held.terminal.path_prefix, held.agents.active_profile.claude,
                                   held.agents.active_profile.codex};
  };
  options.translate = [](std::string_view key, const terminal::MessageArgs& args) {
    std::vector<i18n::MessageArg> message_args;
    for (const auto& [name, value] : args) message_args.emplace_back(name, value);
    return i18n::translate(i18n::current_locale(), key, message_args);
  };
  options.on_exit = [weak](const terminal::ExitReport& report) {
    if (auto app = weak.lock()) app->emit("pty://exit", terminal::exit_report_json(report));
  };
  options.on_view = [weak](const terminal::TerminalView& view) {
    if (auto app = weak.lock()) app->emit("pty://view", terminal::view_json(view));
  };
  auto terminals = std::make_shared<TerminalManager>(std::move(options));
  terminals->start_view_expiry();
  return terminals;
}

}  // namespace

void setup_app(host::App& app) {
  redirect_stderr_to_log(app.dirs().logs);
  install_panic_logger();
  log_line("Quenda " + app.config().version + " iniciado, pid " + std::to_string(::getpid()));
  i18n::apply_startup_locale(app.dirs().config);

  const auto prefs_file = preferences_path(app.dirs().config);
  auto prefs = std::make_shared<PrefsState>(load_preferences(prefs_file), prefs_file);
  // The keep-awake worker ("quenda-awake") and its KeepAwakeHandle come with remote access.
  app.states().manage(prefs);
  app.states().manage(make_terminal_manager(app, prefs));
  // The file watcher and its "fs-watch" thread come with the workspace.
  app.states().manage(std::make_shared<FindCache>());
  app.states().manage(std::make_shared<UsageCache>());
  app.states().manage(std::make_shared<PreviewRoots>());
  app.states().manage(std::make_shared<ScanRegistry>());
  app.states().manage(std::make_shared<OfficeQueue>());
  // The notch state with its two threads and the development-browser manager come with their
  // subsystems.

  if (auto remote = prepare_remote_access(app, command_line())) {
    // The bridge server is started on this state, and the tunnel supervisor built from it, by
    // remote access.
    app.states().manage(std::make_shared<RemoteAccess>(std::move(*remote)));
  }

  host::Window* main = app.window("main");
  if (main == nullptr || main->web_view() == nullptr) return;
  main->set_title(app.config().product_name);
  std::shared_ptr<host::AppHandle> handle = app.shared_from_this();
  spawn_required_thread({}, [window = WindowHandle{handle, "main"}] { window_watchdog(window); },
                        "failed to spawn thread");
  const SessionCount sessions = [weak = std::weak_ptr<host::AppHandle>(handle)]() -> std::optional<std::size_t> {
    auto app = weak.lock();
    return app ? open_terminal_sessions(*app) : std::nullopt;
  };
  main->on_event([weak = std::weak_ptr<host::AppHandle>(handle), sessions](host::WindowEvent& event) {
    if (auto app = weak.lock()) on_main_window_event(app, "main", sessions, event);
  });
}

}  // namespace quenda
