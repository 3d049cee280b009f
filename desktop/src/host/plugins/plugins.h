// The host's plug-ins. Each answers the page commands "plugin:<name>|<command>" that the grant
// table opens, on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app.h"

namespace host::plugins {

// app, event and window: the application's identity, page events, and the calling window.
std::unique_ptr<Plugin> make_app();
std::unique_ptr<Plugin> make_event();
std::unique_ptr<Plugin> make_window();

// Native message, confirmation, open and save dialogs; also answers the page's own
// alert/confirm/prompt with native dialogs.
std::unique_ptr<Plugin> make_dialog();

// The system clipboard's text: read and written for the page's own copy and paste keys.
std::unique_ptr<Plugin> make_clipboard();

// Exit and relaunch of the program.
std::unique_ptr<Plugin> make_process();

// Desktop notifications over org.freedesktop.Notifications on the session bus.
std::unique_ptr<Plugin> make_notification();

// The file-system plug-in. The page reaches files only through the program's own commands, so it
// offers nothing.
std::unique_ptr<Plugin> make_fs();

// Opens addresses with the system's handler and reveals files in the file manager.
class OpenerPlugin : public Plugin {
 public:
  // Hands an address to the system; answers an error text, empty on success.
  using SystemOpen = std::function<std::string(const std::string& url)>;
  explicit OpenerPlugin(SystemOpen system_open = {});
  std::string_view name() const override { return "opener"; }
  bool handle(App& app, Window& window, std::string_view command, Invoke& call) override;

 private:
  SystemOpen system_open_;
};

// Records the position and full-screen state of windows in ".window-state.json" of the
// configuration folder, and applies a recorded state when asked.
class WindowStatePlugin : public Plugin {
 public:
  struct State {
    int x = 0, y = 0;
    bool fullscreen = false;
  };
  // Windows in `not_restored` open as configured; the program restores them itself.
  explicit WindowStatePlugin(std::vector<std::string> not_restored);
  std::string_view name() const override { return "window-state"; }
  void on_setup(App& app) override;
  void on_window_created(App& app, Window& window) override;
  void on_run_event(App& app, RunEvent& event) override;
  bool handle(App& app, Window& window, std::string_view command, Invoke& call) override;

  static constexpr const char* kFileName = ".window-state.json";
  // Applies the recorded position and full-screen state of `window`; false when none is recorded.
  bool restore(Window& window);
  std::optional<State> recorded(const std::string& label) const;
  // Writes the file now; false when it could not be written.
  bool save(App& app);

 private:
  void load(App& app);
  void track(Window& window);

  std::vector<std::string> not_restored_;
  std::optional<std::filesystem::path> file_;
  std::map<std::string, State, std::less<>> states_;
};

// The text of a native catalogue key with its arguments as name and value pairs; any thread.
using UpdaterTranslate =
    std::function<std::string(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args)>;

// Checks the configured update feed for a newer version, and downloads, verifies and installs the
// package it names over the running AppImage ($APPIMAGE). Only a package whose minisign signature
// holds under the configured public key and names the announced version replaces anything.
std::unique_ptr<Plugin> make_updater(UpdaterTranslate translate);

}  // namespace host::plugins
