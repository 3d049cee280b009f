// The real program in-process under a test's own X server: the application exactly as
// quenda-desktop builds it, with its home in a throw-away folder, its main window and page, a real
// shell behind its terminals and real keystrokes through the X server.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.h"

namespace window_testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Generous enough for a loaded machine running many such programs at once.
inline constexpr std::chrono::milliseconds kPatience = 90s;

class ProgramWindow {
 public:
  // Builds and starts the application in a fresh home, waits for its page to boot, records the
  // first run as finished the way a returning user has it and reloads, so the page opens on its
  // working views. Fails the running test when any step does not come.
  ProgramWindow();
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

  // Gives the X input focus to the main window, then sends `keys` through the X server as real key
  // presses to whatever the page has focused: a text to type and, after it, named keys
  // ("Return", "ctrl+c"). False when xdotool failed.
  bool type(const std::string& text, const std::vector<std::string>& keys = {});

 private:
  bool booted();
  bool run_xdotool(const std::vector<std::string>& args);

  std::filesystem::path home_;
  std::shared_ptr<host::App> app_;
};

// The one program window of this test process, made on first use. The process ends through
// the application's exit after the tests ran: see main.cpp.
ProgramWindow& program();
// The program made so far, or null.
ProgramWindow* program_if_made();

}  // namespace window_testing
