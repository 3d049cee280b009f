// The real program in-process under a test's own X server: the application exactly as
// quenda-desktop builds it, with its home in a throw-away folder, its main window and page, a real
// shell behind its terminals and real keystrokes through the X server.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "host/app.h"

namespace window_testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Generous enough for a loaded machine running many such programs at once.
inline constexpr std::chrono::milliseconds kPatience = 90s;

// What a test changes about the program's start.
struct ProgramSetup {
  // Runs in the fresh home before the program is built: files, folders and preferences a person
  // would have there.
  std::function<void(const std::filesystem::path& home)> prepare;
  // Set in the program's environment (on top of the home and its folders) before it is built.
  std::vector<std::pair<std::string, std::string>> environment{};
  // A first start: the page is left as it opens, first-run assistant and all, instead of being
  // recorded as a returning user's; finish_first_run() moves on from there.
  bool first_run = false;
};

// The data folder of the program started in `home`.
std::filesystem::path data_folder(const std::filesystem::path& home);

// What an outside program printed, when it ended with status 0.
struct ToolRun {
  bool ok = false;
  std::string output;
};

// Runs an outside program (xdotool, xclip) to its end with `input` on its standard input, while
// this program's main context turns: X clients may be waiting for this program's windows to
// answer. Its output is read only when asked for: a program that leaves a child behind (xclip
// keeps the clipboard that way) would otherwise hold the pipe open. False when it did not start,
// failed or took longer than kPatience.
ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input = {}, bool read_output = false);

class ProgramWindow {
 public:
  // Builds and starts the application in a fresh home, waits for its page to boot and, unless the
  // setup asks for the first run, finishes the first run. Fails the running test when any step
  // does not come.
  explicit ProgramWindow(const ProgramSetup& setup = {});
  ~ProgramWindow();
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  const std::filesystem::path& home() const { return home_; }
  host::App& app() { return *app_; }

  // Runs `body` as an async function in the page and answers its resolved value; a script that
  // throws or never finishes fails the running test and answers null.
  Json page(const std::string& body, std::chrono::milliseconds deadline = kPatience);
  // Spins until the expression `condition`, evaluated in the page, is true; false on timeout.
  bool wait_in_page(const std::string& condition, std::chrono::milliseconds deadline = kPatience);
  // Reloads the page and waits until it has booted again.
  bool reload();
  // Opens `address` of the program's own page ("index.html?switch=1") in the main window and waits
  // until it has booted; the address carries the page's switches the way a link would.
  bool open(const std::string& address);
  // Records the first run as finished the way a returning user has it and reloads, so the page
  // opens on its working views; false when the page did not boot again.
  bool finish_first_run();

  // Gives the X input focus to the main window, then sends `keys` through the X server as real key
  // presses to whatever the page has focused: a text to type and, after it, named keys
  // ("Return", "ctrl+c"). False when xdotool failed.
  bool type(const std::string& text, const std::vector<std::string>& keys = {});

  // Presses the left button at `from` and lets it go at `to`, both in page pixels, moving in
  // steps between them, with `held` keys ("shift") down all along.
  bool drag(std::pair<double, double> from, std::pair<double, double> to, const std::vector<std::string>& held = {});
  // Clicks the button (1 left, 3 right) at `at`, in page pixels.
  bool click(std::pair<double, double> at, int button = 1);

  // The main window's X id, as xdotool names windows.
  std::string xid() const;
  // Sets the main window's size and waits until the page has taken it.
  bool resize(int width, int height);

 private:
  bool booted();
  bool run_xdotool(const std::vector<std::string>& args);

  std::filesystem::path home_;
  std::shared_ptr<host::App> app_;
};

// A plain window of this process that takes the keyboard from the main window while it lives, as
// when the person works in another program.
class OtherWindow {
 public:
  OtherWindow();
  ~OtherWindow();
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;

  // False when it never got the keyboard.
  bool has_focus() const { return focused_; }

 private:
  GtkWidget* window_;
  bool focused_ = false;
};

// Gives the keyboard to the main window; false when the X server never did.
bool focus_main_window(ProgramWindow& window);

// The one program window of this test process, made on first use with `setup` (later calls use
// the window made first). The process ends through the application's exit after the tests ran:
// see main.cpp.
ProgramWindow& program(const ProgramSetup& setup = {});
// The program made so far, or null.
ProgramWindow* program_if_made();

}  // namespace window_testing
