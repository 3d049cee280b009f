// The application commands: the installation's folders and platform, the shell of new terminals,
// the interface language, the preferences, quitting, the main window's opening, the commands this
// build leaves out and whether the data folder can be written.
#include <unistd.h>

#include <system_error>

#include "commands/bodies.h"
#include "core/data_folder.h"
#include "core/quit.h"
#include "core/terminal_sessions.h"
#include "core/window.h"
#include "host/app.h"
#include "i18n/catalog.h"
#include "lib/atomic_file.h"
#include "lib/clock.h"
#include "lib/display_path.h"
#include "lib/log.h"
#include "prefs/prefs.h"
#include "workspace/terminal/shell.h"

namespace quenda::commands::body {

namespace {

constexpr const char* kNoWebviewWindow = "current webview is not a WebviewWindow";

// The resolver's word for a folder it cannot name.
TextError unknown_folder(std::string_view which) { return {"nao foi possivel resolver a pasta " + std::string(which)}; }

// Writes the language tag alone, no line end, for the next start to read.
void remember_locale(const host::AppDirs& dirs, std::string_view tag) {
  if (!dirs.config) {
    log_line("idioma nao gravado: pasta de configuracao desconhecida");
    return;
  }
  std::error_code error;
  std::filesystem::create_directories(*dirs.config, error);
  if (error) {
    log_line("idioma nao gravado: " + error.message());
    return;
  }
  if (auto failure = write_file_atomic(*dirs.config / "language", tag)) log_line("idioma nao gravado: " + *failure);
}

}  // namespace

Result<TextError> app_paths(const Caller& caller) {
  const host::AppDirs& dirs = caller.app->dirs();
  if (!dirs.config) return unknown_folder("de configuracao");
  if (!dirs.data) return unknown_folder("de dados");
  if (!dirs.logs) return unknown_folder("de logs");
  return Answer{{"preferences", display_path(*dirs.config / "preferences.json")},
                {"data", display_path(*dirs.data)},
                {"logs", display_path(*dirs.logs)}};
}

Result<TextError> app_platform(const Caller& caller, PrefsState& prefs) {
  const host::AppDirs& dirs = caller.app->dirs();
  if (!dirs.home) return unknown_folder("pessoal");
  const terminal::ShellInfo shell = terminal::resolve_default_shell(terminal::terminal_prefs_of(prefs.snapshot()));
  return Answer{{"os", "linux"},
                {"isMac", false},
                {"home", display_path(*dirs.home)},
                {"fileManager", "Arquivos"},
                {"defaultShellFlavor", terminal::flavor_word(shell.flavor)},
                {"sep", "/"}};
}

Result<TextError> app_shell(const Caller&, PrefsState& prefs) {
  return Answer(terminal::shell_info_json(terminal::resolve_default_shell(terminal::terminal_prefs_of(prefs.snapshot()))));
}

Result<TextError> app_set_locale(const Caller& caller, std::string locale) {
  const std::string_view tag = i18n::set_locale_index(locale);
  remember_locale(caller.app->dirs(), tag);
  return Answer(std::string(tag));
}

Result<TextError> app_selftest_paths(const Caller& caller) {
  const host::AppDirs& dirs = caller.app->dirs();
  if (!dirs.cache) return unknown_folder("de cache");
  if (!dirs.logs) return unknown_folder("de logs");
  const auto run = *dirs.cache / "selftest" / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms()));
  std::error_code error;
  std::filesystem::create_directories(run, error);
  if (!error) std::filesystem::create_directories(*dirs.logs, error);
  if (error) return TextError{error.message()};
  return Answer{{"root", display_path(run)}, {"output", display_path(*dirs.logs / "selftest.json")}};
}

Result<TextError> get_preferences(const Caller&, PrefsState& prefs) { return Answer(preferences_json(prefs.snapshot())); }

// After every successful save the development-browser manager takes the saved Chromium path and
// the keep-awake thread the saved setting, changed or not.
Result<TextError> set_preferences(const Caller&, PrefsState& prefs, host::Json next, BrowserManager* browsers,
                                  KeepAwakeHandle* keep_awake) {
  Preferences wanted;
  try {
    wanted = preferences_from_json(nlohmann::json(next));
  } catch (const PrefsReadError& e) {
    return TextError{std::string("invalid args `next` for command `set_preferences`: ") + e.what()};
  }
  // The notch and agent sections belong to their own commands: the held ones are kept.
  auto saved = prefs.update([&wanted](Preferences& held) {
    wanted.notch = std::move(held.notch);
    wanted.agents = std::move(held.agents);
    held = std::move(wanted);
  });
  if (auto* failure = std::get_if<std::string>(&saved)) return TextError{std::move(*failure)};
  const Preferences& record = std::get<Preferences>(saved);
  if (browsers != nullptr) browsers->set_chromium_path(record.dev_browser.chromium_path);
  if (keep_awake != nullptr) {
    bridge::send_keep_awake_notice(*keep_awake, bridge::keep_awake::SetEnabled{record.network.keep_awake_while_paired});
  }
  return Answer(preferences_json(record));
}

Result<TextError> app_request_quit(const Caller& caller) {
  std::weak_ptr<host::AppHandle> weak = caller.app;
  confirm_quit(caller.app, [weak]() -> std::optional<std::size_t> {
    auto app = weak.lock();
    return app ? open_terminal_sessions(*app) : std::nullopt;
  });
  return Answer(nullptr);
}

Result<TextError> window_grow(const Caller& caller) {
  const auto window = current_webview_window(caller.app, caller.origin.window_label);
  if (!window) return TextError{kNoWebviewWindow};
  set_frontend_ready();
  return Answer(grow_window(*window));
}

Result<TextError> splash_ready(const Caller& caller) {
  const auto window = current_webview_window(caller.app, caller.origin.window_label);
  if (!window) return TextError{kNoWebviewWindow};
  set_frontend_ready();
  prepare_window(*window);
  return Answer(nullptr);
}

// {missing: the commands this build does not carry}: the page leaves out what would call them.
Result<TextError> app_commands(const Caller&) {
  Answer missing = Answer::array();
  for (const std::string& name : commands_not_carried()) missing.push_back(name);
  return Answer{{"missing", std::move(missing)}};
}

// {path, writable, reason}: whether what the program saves is kept, looked at now.
Result<TextError> app_data_folder(const Caller& caller) {
  const DataFolderState state = probe_data_folder(caller.app->dirs().data);
  return Answer{{"path", state.path},
                {"writable", state.writable},
                {"reason", state.writable ? Answer(nullptr) : Answer(state.reason)}};
}

}  // namespace quenda::commands::body
