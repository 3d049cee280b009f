// A shell session of the real program in its window: it answers what is typed into its terminal,
// and after the page reloads it is attached again with its output replayed exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "program_window.h"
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

}  // namespace
