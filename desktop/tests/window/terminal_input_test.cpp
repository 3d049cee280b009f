// What a person does with the keyboard and the mouse in a shell session of the real window: pasting
// what another program put on the clipboard, selecting with a mouse drag and copying it (with
// Shift under a program that takes the mouse), the terminal's own menu on a right click, typing on
// after the window was resized, the new-session key, and a terminal that shows its whole last row
// at the usual window sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;

constexpr std::string_view kShownTerminal = "document.querySelector('#view-terminais .terminais-work .xterm')";

// One session for every test of this program, opened the first time it is needed.
ProgramWindow& shell_window() {
  static bool opened = false;
  auto& window = program();
  if (!opened) {
    const auto folder = window.home() / "entrada";
    std::filesystem::create_directories(folder);
    opened = open_session_through_picker(window, folder);
  }
  EXPECT_TRUE(opened) << "no session could be opened";
  return window;
}

// Whether a toolkit menu is on screen: the web engine's own menu is one.
bool engine_menu_shown() {
  bool shown = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (gtk_widget_get_visible(GTK_WIDGET(item->data)) && child != nullptr && GTK_IS_MENU(child)) shown = true;
  }
  g_list_free(toplevels);
  return shown;
}

bool on_screen(ProgramWindow& window, const std::string& line) {
  const auto screen = wait_for_line(window, line);
  return std::find(screen.begin(), screen.end(), line) != screen.end();
}

// Clears the screen, so lines of an earlier test do not answer for this one.
void fresh_screen(ProgramWindow& window, const std::string& marker) {
  ASSERT_TRUE(focus_terminal(window));
  // Whatever an earlier step left on the prompt line goes first.
  ASSERT_TRUE(window.type("", {"ctrl+u"}));
  ASSERT_TRUE(window.type("clear; echo " + marker + "-$((6*7))", {"Return"}));
  ASSERT_TRUE(on_screen(window, marker + "-42"));
}

// What the clipboard holds once it no longer holds `before` (a copy lands a moment after its key),
// or `before` when nothing changed it within the patience.
std::string clipboard_once_it_changes_from(const std::string& before) {
  std::string held;
  page_testing::spin_until(
      [&] {
        held = read_clipboard();
        return held != before;
      },
      kPatience);
  return held;
}

TEST(TerminalInput, keyboard_paste_fails_while_the_clipboard_holds_text) {
  auto& window = shell_window();
  fresh_screen(window, "COLAR");
  for (const auto& [keys, marker] : {std::pair{"ctrl+shift+v", "VIA-CTRL"}, std::pair{"shift+Insert", "VIA-INSERT"}}) {
    SCOPED_TRACE(keys);
    // The shell computes the marker, so the pasted line itself never matches it.
    ASSERT_TRUE(set_clipboard(std::string("echo ") + marker + "-$((6*7))"));
    ASSERT_TRUE(focus_terminal(window));
    ASSERT_TRUE(window.type("", {keys}));
    ASSERT_TRUE(window.type("", {"Return"}));
    EXPECT_TRUE(on_screen(window, std::string(marker) + "-42")) << describe(screen_lines(window));
    EXPECT_EQ(window.page("return document.body.innerText.includes('Não foi possível colar')"), false);
    // The line editor is out of the paste: the next line typed runs as well.
    ASSERT_TRUE(window.type(std::string("echo DEPOIS-") + marker + "-$((1+1))", {"Return"}));
    EXPECT_TRUE(on_screen(window, std::string("DEPOIS-") + marker + "-2")) << describe(screen_lines(window));
  }
}

TEST(TerminalInput, paste_into_a_program_that_asked_for_bracketed_paste_lacks_the_markers) {
  auto& window = shell_window();
  fresh_screen(window, "CERCAS");
  // cat shows the escape bytes it receives as ^[ , and sed marks what cat passed on apart from the
  // terminal's own echo of the line; the program switches bracketed paste on first.
  ASSERT_TRUE(window.type("printf '\\033[?2004h'; cat -v | sed 's/^/lido:/'", {"Return"}));
  ASSERT_TRUE(set_clipboard("dentro"));
  // The pasted text comes through the clipboard, later than keys pressed after it would: the line
  // ends once its echo shows.
  ASSERT_TRUE(window.type("", {"ctrl+shift+v"}));
  ASSERT_TRUE(on_screen(window, "^[[200~dentro^[[201~")) << describe(screen_lines(window));
  ASSERT_TRUE(window.type("", {"Return", "ctrl+d"}));
  EXPECT_TRUE(on_screen(window, "lido:^[[200~dentro^[[201~")) << describe(screen_lines(window));
  ASSERT_TRUE(window.type("printf '\\033[?2004l'", {"Return"}));
}

// A drag from inside the first cell of `first` to inside the last cell of `second`'s text.
std::pair<std::pair<double, double>, std::pair<double, double>> across_two_lines(const RowSpot& first, const RowSpot& second,
                                                                                   const std::string& second_text) {
  return {{first.left + first.cell * 0.3, first.middle},
          {second.left + second.cell * (static_cast<double>(second_text.size()) - 0.3), second.middle}};
}

// A drag from the first cell of one line to the last cell of the next selects exactly those two
// lines, with Shift held or not; Mod+C (Ctrl+Shift+C) puts them on the clipboard.
TEST(TerminalInput, mouse_drag_selects_nothing_or_copies_other_lines) {
  auto& window = shell_window();
  fresh_screen(window, "SELECAO");
  ASSERT_TRUE(window.type("echo PRIMEIRA-$((1+1)); echo SEGUNDA-$((2+2)); echo TERCEIRA-$((3+3))", {"Return"}));
  ASSERT_TRUE(on_screen(window, "TERCEIRA-6"));
  const auto first = find_row(window, "PRIMEIRA-2");
  const auto second = find_row(window, "SEGUNDA-4");
  ASSERT_TRUE(first && second) << describe(screen_lines(window));
  const auto [from, to] = across_two_lines(*first, *second, "SEGUNDA-4");
  for (const std::vector<std::string>& held : {std::vector<std::string>{}, std::vector<std::string>{"shift"}}) {
    SCOPED_TRACE(held.empty() ? "plain drag" : "shift drag");
    // A click on the terminal drops the selection of the case before, which a Shift+press would grow.
    ASSERT_TRUE(window.click({second->left + second->cell * 0.5, second->middle}));
    ASSERT_TRUE(window.drag(from, to, held));
    ASSERT_TRUE(set_clipboard("antes"));
    ASSERT_TRUE(window.type("", {"ctrl+shift+c"}));
    EXPECT_EQ(clipboard_once_it_changes_from("antes"), "PRIMEIRA-2\nSEGUNDA-4");
  }
}

// How many mouse reports (SGR form, shown by the line's echo as ^[[<) the screen holds.
std::size_t reports_on_screen(ProgramWindow& window) {
  std::size_t count = 0;
  for (const auto& line : screen_lines(window)) {
    for (auto at = line.find("^[[<"); at != std::string::npos; at = line.find("^[[<", at + 1)) ++count;
  }
  return count;
}

// A program that turned mouse reports on gets a plain drag as reports, and nothing is selected;
// with Shift held the same drag selects the two lines anyway, as in xterm, and Mod+C copies them.
TEST(TerminalInput, shift_drag_under_mouse_reports_selects_nothing_or_reaches_the_program) {
  auto& window = shell_window();
  fresh_screen(window, "RATO");
  // cat reads while the terminal reports the mouse; the line's echo shows each report as it comes.
  // The reports are on once the lines after the switch are shown.
  ASSERT_TRUE(window.type("printf '\\033[?1000h\\033[?1006h'; echo PRIMEIRA-$((1+1)); echo SEGUNDA-$((2+2));"
                          " cat -v; printf '\\033[?1000l\\033[?1006l'; echo FIM-$((4+4))",
                          {"Return"}));
  ASSERT_TRUE(on_screen(window, "SEGUNDA-4"));
  const auto first = find_row(window, "PRIMEIRA-2");
  const auto second = find_row(window, "SEGUNDA-4");
  ASSERT_TRUE(first && second) << describe(screen_lines(window));
  const auto [from, to] = across_two_lines(*first, *second, "SEGUNDA-4");

  struct Case {
    std::vector<std::string> held;
    bool selects;
  };
  for (const auto& [held, selects] : {Case{{}, false}, Case{{"shift"}, true}}) {
    SCOPED_TRACE(held.empty() ? "plain drag" : "shift drag");
    const std::size_t before = reports_on_screen(window);
    ASSERT_TRUE(window.drag(from, to, held));
    ASSERT_TRUE(set_clipboard("antes"));
    ASSERT_TRUE(window.type("", {"ctrl+shift+c"}));
    if (selects) {
      EXPECT_EQ(clipboard_once_it_changes_from("antes"), "PRIMEIRA-2\nSEGUNDA-4");
      EXPECT_EQ(reports_on_screen(window), before) << describe(screen_lines(window));
    } else {
      EXPECT_TRUE(window.wait_in_page("document.body.innerText.includes('Nada selecionado')"));
      EXPECT_EQ(read_clipboard(), "antes");
      // The press and the release, each one report.
      EXPECT_TRUE(page_testing::spin_until([&] { return reports_on_screen(window) >= before + 2; }, kPatience))
          << describe(screen_lines(window));
    }
  }
  // cat ends on an empty line, and the shell turns the reports off again.
  ASSERT_TRUE(window.type("", {"ctrl+u", "ctrl+d"}));
  EXPECT_TRUE(on_screen(window, "FIM-8")) << describe(screen_lines(window));
}

TEST(TerminalInput, right_click_shows_the_engines_menu_instead_of_the_terminals) {
  auto& window = shell_window();
  fresh_screen(window, "MENU");
  const auto row = find_row(window, "MENU-42");
  ASSERT_TRUE(row);
  ASSERT_TRUE(window.click({row->left + row->cell * 2, row->middle}, 3));
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-menu') !== null"));
  EXPECT_FALSE(engine_menu_shown());
  const Json labels = window.page(
      "return [...document.querySelectorAll('.terminais-menu .terminais-menu__label')].map((l) => l.textContent)");
  EXPECT_EQ(labels, Json::array({"Copiar", "Colar"}));
  ASSERT_TRUE(window.type("", {"Escape"}));
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-menu') === null"));
}

TEST(TerminalInput, typing_after_a_resize_goes_nowhere) {
  auto& window = shell_window();
  fresh_screen(window, "TAMANHO");
  for (const auto& [width, height] : {std::pair{1040, 680}, std::pair{1380, 880}}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(window.resize(width, height));
    // No click, no focus call: the keys go where they went before the resize.
    ASSERT_TRUE(window.type("echo DEPOIS-" + std::to_string(width) + "-$((6*7))", {"Return"}));
    EXPECT_TRUE(on_screen(window, "DEPOIS-" + std::to_string(width) + "-42")) << describe(screen_lines(window));
  }
}

TEST(TerminalInput, last_row_is_cut_at_the_usual_window_sizes) {
  auto& window = shell_window();
  for (int font : {12, 13}) {
    window.page("localStorage.setItem('quenda_terminals_layout', JSON.stringify({ fontSize: " + std::to_string(font) + " })); return true;");
    for (const auto& [width, height] : {std::pair{1380, 880}, std::pair{1040, 680}}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " font " + std::to_string(font));
      ASSERT_TRUE(window.resize(width, height));
      if (width == 1380) {
        ASSERT_TRUE(window.reload());
      }
      fresh_screen(window, "ALTURA");
      // The fit settles after the size did.
      const Json box = window.page(
          "await new Promise((r) => setTimeout(r, 300));\n"
          "const term = " + std::string(kShownTerminal) + ";\n"
          "const host = term.closest('.terminais-terminal__host');\n"
          "const rows = term.querySelectorAll('.xterm-rows > div');\n"
          "const last = rows[rows.length - 1].getBoundingClientRect();\n"
          "const area = host.getBoundingClientRect();\n"
          "const padding = parseFloat(getComputedStyle(host).paddingBottom) || 0;\n"
          "return { last: last.bottom, box: area.bottom - padding, rows: rows.length, gap: area.bottom - padding - last.bottom };");
      ASSERT_TRUE(box.is_object());
      EXPECT_LE(box["last"].get<double>(), box["box"].get<double>() + 0.5) << box.dump();
      // A whole row still fits below the last one only when the fit wasted it.
      EXPECT_LT(box["gap"].get<double>(), box["last"].get<double>() / box["rows"].get<double>()) << box.dump();
    }
  }
}

// The page fits its terminal to a smaller window on its own; the view's renewal a few seconds later
// must carry that size, not the one of the last keystroke, or the terminal grows back under the fold.
TEST(TerminalInput, a_resized_window_keeps_its_fit_when_nobody_types) {
  auto& window = shell_window();
  ASSERT_TRUE(window.resize(1380, 880));
  fresh_screen(window, "RENOVA");
  ASSERT_TRUE(window.resize(1040, 680));
  const std::string measure =
      "const term = " + std::string(kShownTerminal) + ";\n"
      "const host = term.closest('.terminais-terminal__host');\n"
      "const rows = term.querySelectorAll('.xterm-rows > div');\n"
      "const padding = parseFloat(getComputedStyle(host).paddingBottom) || 0;\n"
      "return { rows: rows.length, last: rows[rows.length - 1].getBoundingClientRect().bottom,\n"
      "         box: host.getBoundingClientRect().bottom - padding };";
  const Json fitted = window.page("await new Promise((r) => setTimeout(r, 300));\n" + measure);
  ASSERT_TRUE(fitted.is_object());
  // Past one renewal of the view, with no key pressed.
  const Json later = window.page("await new Promise((r) => setTimeout(r, 6500));\n" + measure);
  ASSERT_TRUE(later.is_object());
  EXPECT_EQ(later["rows"], fitted["rows"]) << fitted.dump() << " then " << later.dump();
  EXPECT_LE(later["last"].get<double>(), later["box"].get<double>() + 0.5) << later.dump();
}

TEST(TerminalInput, new_session_key_named_in_the_tooltip_does_nothing) {
  auto& window = shell_window();
  const Json title = window.page("return document.querySelector('#mac-toolbar-slot .terminais-toolbar__new')?.title ?? null");
  ASSERT_TRUE(title.is_string());
  EXPECT_NE(title.get<std::string>().find("Ctrl Shift T"), std::string::npos) << title;
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("", {"ctrl+shift+t"}));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.terminais-pop') !== null"));
  ASSERT_TRUE(window.type("", {"Escape"}));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.terminais-pop') === null"));
}

}  // namespace
