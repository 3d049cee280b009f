// Asking before quitting: quitting ends every shell and agent in the terminals, so with a terminal
// open the user confirms first, in one dialog at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
QuitPrompt quit_prompt(std::size_t sessions);

// Exits with code 0 at once when nothing is open; otherwise shows the confirmation, unless one is
// already showing. Returns before the dialog is answered. Any thread.
void confirm_quit(const std::shared_ptr<host::AppHandle>& app, const SessionCount& sessions);

// Whether the dialog's answer confirms: Yes, Ok, or the button whose text is `confirm_text`.
bool quit_answer_confirms(int response, const std::string& button_text, const std::string& confirm_text);

// The main window's handler: a close request is held and asked about; a resize or regained focus
// gives the keyboard back to the page. Main thread.
void on_main_window_event(const std::shared_ptr<host::AppHandle>& app, const std::string& window_label,
                          const SessionCount& sessions, host::WindowEvent& event);

}  // namespace quenda
