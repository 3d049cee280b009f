// A bare xterm.js page in a plain web view of the same kind as the program's: the emulator package
// the page is built with and its fit add-on, nothing else, in a window of its own. The benchmarks
// that compare the Terminals view with the emulator alone run their peer in it.
#pragma once

#include <chrono>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace bench {

class BareTerminalPage {
 public:
  // Opens the page and waits until it has loaded; `xterm_dir` is npm's `@xterm` folder.
  explicit BareTerminalPage(std::string xterm_dir);
  ~BareTerminalPage();
  BareTerminalPage(const BareTerminalPage&) = delete;
  BareTerminalPage& operator=(const BareTerminalPage&) = delete;

  // Runs `body` as an async function in the page; null when it failed (said on standard error) or
  // did not end within `limit`.
  nlohmann::json run(const std::string& body, std::chrono::milliseconds limit);

  // Script that makes `window.__term`, a terminal in a box of the real view's terminal size and
  // font: `box` holds width, height, font and size as the real view reported them.
  static std::string terminal_setup(const nlohmann::json& box);

 private:
  std::string xterm_dir_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace bench
