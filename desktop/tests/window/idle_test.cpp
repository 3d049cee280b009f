// A window nobody works in costs nothing: its resting screen runs no endless animation, and a
// session at work, whose indicators loop while it works, holds them still once another window has
// the keyboard, and moves them again when the window has it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;

// The page's running animations that would never end by themselves, as "name on class" texts.
constexpr const char* kRunningEndless =
    "return document.getAnimations()"
    ".filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations === Infinity)"
    ".map((a) => `${a.animationName} on ${a.effect?.target?.className}`);";
// Holds once the working session's indicators loop.
constexpr const char* kLooping =
    "document.querySelector('#view-terminais .terminais-work__dot.is-working') !== null && document.getAnimations()"
    ".some((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations === Infinity)";

TEST(IdleWindow, resting_screen_or_unfocused_window_runs_an_endless_animation) {
  auto& window = program();
  ASSERT_TRUE(focus_main_window(window));
  // The boot's splash and its bar run until the boot has ended.
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.mac-window.is-booted') !== null && document.querySelector('.mac-splash') === null"));
  EXPECT_TRUE(window.wait_in_page("document.documentElement.dataset.window === undefined"));
  EXPECT_EQ(window.page(kRunningEndless), Json::array()) << "the empty Terminals view runs an endless animation";

  // A session printing a line every half second works, and its indicators loop.
  const auto folder = window.home() / "busy";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("while :; do echo tick; sleep 0.5; done", {"Return"}));
  wait_for_line(window, "tick");
  ASSERT_TRUE(window.wait_in_page(kLooping)) << "the printing session's indicators never looped";

  {
    OtherWindow other;
    ASSERT_TRUE(other.has_focus());
    EXPECT_TRUE(window.wait_in_page("document.documentElement.dataset.window === 'away'"))
        << "the page never heard that its window lost the keyboard";
    EXPECT_EQ(window.page(kRunningEndless), Json::array()) << "an endless animation runs in the unfocused window";
  }

  ASSERT_TRUE(focus_main_window(window));
  EXPECT_TRUE(window.wait_in_page("document.documentElement.dataset.window === undefined"));
  EXPECT_TRUE(window.wait_in_page(kLooping)) << "the working session's indicators did not move again";
  ASSERT_TRUE(window.type("", {"ctrl+c"}));
}

}  // namespace
