/*
 * Drives a GTK program window that hosts a web page, and reads back what its terminal shows. Most
 * functions build a JavaScript expression, run it through ProgramWindow and turn the JSON answer
 * into a bool, strings or coordinates; the system folder dialog is native, so it is handled
 * through GTK calls instead. Reading the screen first forces the terminal to draw its rows as DOM
 * text, and both waiting for a line and locating one go through that read. No state is kept here
 * between calls, so each call looks up its elements afresh.
 */
#include "terminal_view.h"

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/page_script.h"

namespace window_testing {

namespace {

// The terminal of the selected session, inside the work pane.
constexpr std::string_view kShownTerminal = "document.querySelector('#view-terminais .terminais-work .xterm')";

// Makes a quoted, escaped JavaScript string literal, so quotes or backslashes in a selector, label
// or path cannot end the string early inside a script.
std::string js(const std::string& text) { return Json(text).dump(); }

// The file chooser the page's folder request put on screen, or null.
GtkFileChooser* shown_folder_dialog() {
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  // Frees only the list cells. The windows still belong to GTK, so the returned chooser is
  // borrowed and must not be released by the caller.
  g_list_free(toplevels);
  return found;
}

std::string current_folder(GtkFileChooser* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  // GTK answers null when the chooser has no local folder to name, and a std::string must not be
  // built from null.
  std::string text = folder != nullptr ? folder : "";
  g_free(folder);
  return text;
}

}  // namespace

bool click_button(ProgramWindow& window, const std::string& scope, const std::string& label, const std::string& outcome) {
  // A menu entry shows its label beside its icon and hint.
  const std::string find = "[...document.querySelectorAll(" + js(scope + " button") +
                           ")].find((b) => !b.disabled && (b.getAttribute('aria-label') ?? "
                           "b.querySelector('[class$=\"__label\"]')?.textContent ?? b.textContent).trim() === " +
                           js(label) + ")";
  if (!window.wait_in_page(find + " !== undefined")) return false;
  // The button is looked up again because the page may have redrawn it since the wait; true here
  // means only that a click was sent.
  if (outcome.empty()) return window.page("const b = " + find + "; if (!b) return false; b.click(); return true;") == true;
  // Menus ignore clicks in their first moments, against the click that opened them: click
  // again while the button is still there and the outcome has not come.
  const std::string body = "const until = Date.now() + " + std::to_string(kPatience.count()) +
                           ";\n"
                           "while (Date.now() < until) {\n"
                           "  try { if (" + outcome + ") return true; } catch (e) {}\n"
                           "  " + find + "?.click();\n"
                           "  await new Promise((r) => setTimeout(r, 200));\n"
                           "}\n"
                           "return false;";
  // The script tests the outcome before each click, so an outcome that already holds causes no
  // click, and one that throws counts as not reached yet. It ends itself after kPatience; the
  // extra 30 s lets its own false arrive before the call's limit.
  return window.page(body, kPatience + 30s) == true;
}

bool open_session_through_picker(ProgramWindow& window, const std::filesystem::path& folder) {
  if (!click_button(window, "#mac-toolbar-slot", "Nova sessão")) {
    ADD_FAILURE() << "no enabled \"Nova sessão\" button in the toolbar";
    return false;
  }
  if (!click_button(window, ".terminais-pop", "Escolher outra pasta…")) {
    ADD_FAILURE() << "the folder picker did not offer the system folder dialog";
    return false;
  }
  GtkFileChooser* chooser = nullptr;
  // The condition also stores the dialog it finds, so `chooser` is set once this wait succeeds.
  if (!page_testing::spin_until([&] { return (chooser = shown_folder_dialog()) != nullptr; }, kPatience)) {
    ADD_FAILURE() << "the system folder dialog did not open";
    return false;
  }
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), std::string("Abrir sessão em"));
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  // GTK changes folder asynchronously, and accepting too early could answer with the previous one.
  // The comparison is by text, so `folder` has to be absolute and spelled as GTK reports it,
  // without a trailing slash.
  if (!page_testing::spin_until([&] { return current_folder(chooser) == folder.native(); }, kPatience)) {
    ADD_FAILURE() << "the folder dialog did not move to " << folder << " (it shows " << current_folder(chooser) << ")";
    return false;
  }
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  const bool shown = window.wait_in_page(
      "[...document.querySelectorAll('#view-terminais .terminais-work__path')].some((p) => p.title === " +
      js(folder.native()) + ") && " + std::string(kShownTerminal) + " !== null");
  if (!shown) ADD_FAILURE() << "no terminal of a session in " << folder << " was shown";
  return shown;
}

bool focus_terminal(ProgramWindow& window) {
  // After a reload the terminal is drawn again a moment later.
  window.wait_in_page(std::string(kShownTerminal) + "?.querySelector('textarea') != null");
  // The wait's answer is not needed: this script looks for the input again and returns false if it
  // never came.
  return window.page("const input = " + std::string(kShownTerminal) +
                     "?.querySelector('textarea');\n"
                     "if (!input) return false;\n"
                     "input.focus();\n"
                     "return document.activeElement === input;") == true;
}

std::vector<std::string> screen_lines(ProgramWindow& window) {
  // A canvas that already has a 2D context gives null for webgl2 and is skipped. The text rows may
  // appear only after this script returns, so a first read can be empty. Non-breaking spaces
  // become plain ones before trimming, so callers can compare with ordinary strings.
  const Json lines = window.page("const term = " + std::string(kShownTerminal) +
                                 ";\n"
                                 "if (!term) return [];\n"
                                 "for (const canvas of term.querySelectorAll('.xterm-screen canvas')) {\n"
                                 "  canvas.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext();\n"
                                 "}\n"
                                 "const rows = term.querySelector('.xterm-rows');\n"
                                 "if (!rows) return [];\n"
                                 "return [...rows.children].map((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd());");
  std::vector<std::string> screen;
  if (!lines.is_array()) return screen;
  // A non-string entry becomes an empty line rather than being dropped, which keeps each index
  // equal to its screen row.
  for (const auto& line : lines) screen.push_back(line.is_string() ? line.get<std::string>() : std::string());
  return screen;
}

std::vector<std::string> wait_for_line(ProgramWindow& window, const std::string& line, std::chrono::milliseconds patience) {
  std::vector<std::string> screen;
  page_testing::spin_until(
      [&] {
        screen = screen_lines(window);
        // Whole lines are compared after trimming, so a `line` with trailing blanks never matches.
        // `screen` lives outside the lambda so that the last read survives a timeout; callers must
        // look in it to learn whether the line came.
        if (std::find(screen.begin(), screen.end(), line) != screen.end()) return true;
        // Between reads the page draws and the shell answers.
        page_testing::spin_until([] { return false; }, 100ms);
        return false;
      },
      patience);
  return screen;
}

// Reads once without waiting, so the line should already be on screen. When several rows are
// equal, the topmost is used.
std::optional<RowSpot> find_row(ProgramWindow& window, const std::string& line) {
  screen_lines(window);  // draws the rows as text
  const Json spot = window.page("const term = " + std::string(kShownTerminal) +
                                ";\n"
                                "const rows = [...(term?.querySelectorAll('.xterm-rows > div') ?? [])];\n"
                                "const row = rows.find((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd() === " + js(line) +
                                ");\n"
                                "if (!row) return null;\n"
                                "const box = row.getBoundingClientRect();\n"
                                // One run of plain output is one span of equal cells.
                                "const run = row.querySelector('span') ?? row;\n"
                                "const cell = run.getBoundingClientRect().width / run.textContent.length;\n"
                                "return { left: box.left, middle: box.top + box.height / 2, cell };");
  if (!spot.is_object()) return std::nullopt;
  // A run of 10 characters 80 pixels wide gives a cell of 8, so column 3 starts at left + 24; a
  // row with top 100 and height 18 has its middle at 109.
  return RowSpot{spot["left"].get<double>(), spot["middle"].get<double>(), spot["cell"].get<double>()};
}

bool set_clipboard(const std::string& text) {
  // xclip stays behind as the clipboard's owner until another program takes it over.
  return run_tool({"xclip", "-selection", "clipboard", "-in"}, text).ok;
}

std::string read_clipboard() { return run_tool({"xclip", "-selection", "clipboard", "-out"}, {}, true).output; }

int count_block(const std::vector<std::string>& screen, const std::vector<std::string>& block) {
  // An empty block would otherwise match at every position.
  if (block.empty() || block.size() > screen.size()) return 0;
  int count = 0;
  // Moves on one line at a time, so overlapping matches count: the block {a, a} on the screen {a,
  // a, a} is found at 0 and 1, giving 2.
  for (std::size_t start = 0; start + block.size() <= screen.size(); ++start) {
    if (std::equal(block.begin(), block.end(), screen.begin() + static_cast<std::ptrdiff_t>(start))) ++count;
  }
  return count;
}

std::string describe(const std::vector<std::string>& screen) {
  std::string text;
  // The leading bar keeps blank lines and indentation visible in the message.
  for (const auto& line : screen) text += "| " + line + "\n";
  return text;
}

}  // namespace window_testing
