// Asking before quitting: quitting ends every shell and agent in the terminals, so with a terminal
// open the user confirms first, in one dialog at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/data_folder.h"
#include "host/app.h"

namespace quenda {

// The number of open terminal sessions; nothing when there is no terminal manager.
using SessionCount = std::function<std::optional<std::size_t>()>;

// The dialog's texts, in the interface language at the moment of the call.
struct QuitPrompt {
  std::string title;
  std::string message;  // the count text, one blank, the detail
  std::string confirm;
  std::string cancel;
};
// The detail promises saved histories only while the data folder can be written; otherwise it
// names the folder and the reason, and says the histories are not kept.
QuitPrompt quit_prompt(std::size_t sessions, const DataFolderState& data_folder);

// Exits with code 0 at once when nothing is open; otherwise looks at the data folder and shows the
// confirmation, unless one is already showing. Returns before the dialog is answered. Any thread.
void confirm_quit(const std::shared_ptr<host::AppHandle>& app, const SessionCount& sessions);

// From now on SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C in the starting terminal) end
// the program through its orderly exit, the one a confirmed quit takes, once: the signal is
// turned into a main-loop event, never handled inside the signal handler. Main thread, before
// the main loop runs.
void quit_on_signals(const std::shared_ptr<host::AppHandle>& app);

// Whether the dialog's answer confirms: Yes, Ok, or the button whose text is `confirm_text`.
bool quit_answer_confirms(int response, const std::string& button_text, const std::string& confirm_text);

// The main window's handler: a close request is held and asked about; a resize or regained focus
// gives the keyboard back to the page. Main thread.
void on_main_window_event(const std::shared_ptr<host::AppHandle>& app, const std::string& window_label,
                          const SessionCount& sessions, host::WindowEvent& event);

}  // namespace quenda
