// What a person does in the Terminals view of the real program, and what they see there: the
// new-session flow through the system folder dialog, the shown terminal's screen as text, and its
// menus and dialogs. Texts are the page's Portuguese ones: the program window is set to pt-BR.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_window.h"

namespace window_testing {

// Clicks the first enabled button inside `scope` (a CSS selector) whose label (aria-label, else
// its text) is `label`, once one shows up; false when none did. With an `outcome` (an expression
// evaluated in the page), clicks until it holds and answers whether it came.
bool click_button(ProgramWindow& window, const std::string& scope, const std::string& label,
                  const std::string& outcome = {});

// "Nova sessão" in the toolbar, "Escolher outra pasta…" in the folder picker, then `folder` in
// the system's folder dialog; true once the work pane shows a terminal of a session in that
// folder.
bool open_session_through_picker(ProgramWindow& window, const std::filesystem::path& folder);

// Gives the shown terminal the keyboard focus, once one is shown; true when its input element
// holds it.
bool focus_terminal(ProgramWindow& window);

// The lines on the shown terminal's screen, trailing blanks removed; empty while no terminal is
// drawn as text. A terminal drawing through WebGL has its context lost first, so the terminal
// falls back to drawing rows of text.
std::vector<std::string> screen_lines(ProgramWindow& window);

// Waits until the shown terminal's screen has the line `line`, at most `patience`; answers the
// screen then (or the last screen read when it never came, for the failure message).
std::vector<std::string> wait_for_line(ProgramWindow& window, const std::string& line,
                                       std::chrono::milliseconds patience = kPatience);

// Where a line of the shown terminal's screen is, in page pixels: the left edge of its first cell,
// the middle of its row, and the width of one cell. None while no row shows exactly `line`.
struct RowSpot {
  double left = 0;
  double middle = 0;
  double cell = 0;
};
std::optional<RowSpot> find_row(ProgramWindow& window, const std::string& line);

// The X clipboard (CLIPBOARD, not the primary selection) as another program sets and reads it.
bool set_clipboard(const std::string& text);
std::string read_clipboard();

// How many times `block` appears on `screen` as consecutive whole lines.
int count_block(const std::vector<std::string>& screen, const std::vector<std::string>& block);

// The screen, one line each, for failure messages.
std::string describe(const std::vector<std::string>& screen);

}  // namespace window_testing
