// A shell session of the real program in its window: it answers what is typed into its terminal,
// after the page reloads it is attached again with its output replayed exactly once, and a session
// whose shell ended comes back with its history shown at its end and a new shell in sight.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;

// What the shell prints for the typed line below, as it lands on the screen.
const std::vector<std::string> kAnswer = {"L01", "L02", "L03", "L04", "L05", "L06", "L07",
                                          "L08", "L09", "L10", "L11", "L12", "MARK-42"};

TEST(ShellSession, answers_typed_marker_and_replays_it_once_after_reload) {
  auto& window = program();
  const auto folder = window.home() / "work";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));

  ASSERT_TRUE(focus_terminal(window));
  // The marker is computed by the shell, so the typed line itself never matches it.
  ASSERT_TRUE(window.type("clear; seq -f 'L%02g' 1 12; echo MARK-$((6*7))", {"Return"}));
  auto screen = wait_for_line(window, "MARK-42");
  ASSERT_EQ(count_block(screen, kAnswer), 1) << describe(screen);

  ASSERT_TRUE(window.reload());
  screen = wait_for_line(window, "MARK-42");
  EXPECT_EQ(count_block(screen, kAnswer), 1) << "the replay lost or repeated output:\n" << describe(screen);

  // Attached again, not merely redrawn: the same shell takes input and answers.
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("echo AFTER-$((6*7))", {"Return"}));
  screen = wait_for_line(window, "AFTER-42");
  EXPECT_EQ(std::count(screen.begin(), screen.end(), "AFTER-42"), 1) << describe(screen);
  EXPECT_EQ(count_block(screen, kAnswer), 1) << describe(screen);
}

// The history is saved at the size of the larger window; the page starts again in a smaller one, so
// the history is drawn taller than the view and then fitted to it.
TEST(ShellSession, restored_history_taller_than_the_window_shows_blank_and_the_reopened_shell_hides) {
  auto& window = program();
  ASSERT_TRUE(window.resize(1380, 880));
  const auto folder = window.home() / "longa";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("seq -f 'L%03g' 1 400; exit", {"Return"}));
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-banner--exited') !== null"));

  ASSERT_TRUE(window.resize(1040, 680));
  ASSERT_TRUE(window.reload());
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-banner--disconnected') !== null"));
  auto screen = wait_for_line(window, "L400");
  ASSERT_NE(std::find(screen.begin(), screen.end(), "L400"), screen.end()) << "the history is not shown at its end:\n" << describe(screen);
  EXPECT_EQ(window.page("return document.querySelector('.terminais-terminal__end') !== null"), false);

  ASSERT_TRUE(click_button(window, ".terminais-banner--disconnected", "Abrir shell em ~/longa"));
  // Keys typed while the new shell is bound and its output replayed are not sent (so that the
  // emulator's answers to replayed queries never reach it): type once its prompt shows below the
  // restored history's notice.
  const bool prompted = page_testing::spin_until(
      [&] {
        screen = screen_lines(window);
        auto notice = std::find_if(screen.begin(), screen.end(),
                                   [](const std::string& line) { return line.find("Histórico restaurado") != std::string::npos; });
        return notice != screen.end() &&
               std::any_of(std::next(notice), screen.end(), [](const std::string& line) { return !line.empty(); });
      },
      kPatience);
  ASSERT_TRUE(prompted) << "the new shell showed no prompt:\n" << describe(screen);
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("echo NOVO-$((6*7))", {"Return"}));
  screen = wait_for_line(window, "NOVO-42");
  EXPECT_NE(std::find(screen.begin(), screen.end(), "NOVO-42"), screen.end()) << "the new shell is out of sight:\n" << describe(screen);
}

}  // namespace
