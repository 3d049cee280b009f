// Where the growing window goes: the working size from the work area, the animation's frames, and
// which sessions animate.
#include <map>

#include <gtest/gtest.h>

#include "core/window.h"

namespace quenda {
namespace {

// Near the right edge the old centre 1920,860 would put the origin at 1230,420; the area's limits
// 1920 - 1380 and 1080 - 880 pull it to 540,200. In an area smaller than the opening size the
// target stays 440x320 at the area's corner. With no area nothing is clamped, so the origin may be
// negative: 100 + 220 - 690 = -370.
TEST(WindowPlan, working_size_is_clamped_to_the_work_area_and_keeps_the_centre) {
  struct Case {
    const char* name;
    FrameRect frame;
    std::optional<FrameRect> area;
    FrameRect target;
  };
  const Case cases[] = {
      // 1920 x 1080 less a 30-pixel title bar: full working size, centred on the old centre.
      {"large monitor", {740, 365, 440, 320}, FrameRect{0, 0, 1920, 1050}, {270, 85, 1380, 880}},
      {"small work area", {420, 200, 440, 320}, FrameRect{0, 0, 1280, 720}, {0, 0, 1280, 720}},
      {"area smaller than the opening size", {10, 10, 440, 320}, FrameRect{100, 50, 400, 300}, {100, 50, 440, 320}},
      {"no monitor", {100, 100, 440, 320}, std::nullopt, {-370, -180, 1380, 880}},
      {"near the right edge", {1700, 700, 440, 320}, FrameRect{0, 0, 1920, 1080}, {540, 200, 1380, 880}},
  };
  for (const Case& c : cases) EXPECT_EQ(growth_target(c.frame, c.area), c.target) << c.name;
}

// Frames are whole pixels: at half time x is 740 - 470 * 0.875 = 328.75, rounded to 329, and the
// width 440 + 940 * 0.875 = 1262.5, rounded to 1263.
TEST(WindowPlan, animation_eases_out_and_ends_exactly_on_target) {
  const FrameRect from{740, 380, 440, 320}, to{270, 100, 1380, 880};
  EXPECT_EQ(growth_frame(from, to, 0), from);
  EXPECT_EQ(growth_frame(from, to, 1), to);
  // e = 1 - 0.5^3 = 0.875 at half time.
  EXPECT_EQ(growth_frame(from, to, 0.5), (FrameRect{329, 135, 1263, 810}));
}

// One side past the margin is enough: 443 is three over 440.
TEST(WindowPlan, opening_size_allows_two_pixels) {
  EXPECT_TRUE(at_opening_size({0, 0, 442, 322}));
  EXPECT_FALSE(at_opening_size({0, 0, 443, 320}));
  EXPECT_FALSE(at_opening_size({0, 0, 800, 320}));
}

TEST(WindowPlan, x11_session_from_wayland_display_and_gdk_backend) {
  struct Case {
    std::map<std::string, std::string> env;
    bool x11;
  };
  // An empty WAYLAND_DISPLAY counts as unset. Beside a Wayland display the first GDK_BACKEND entry
  // decides, trimmed and in either letter case, and it must match whole.
  const Case cases[] = {
      {{}, true},
      {{{"WAYLAND_DISPLAY", ""}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", " X11 ,wayland"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "wayland,x11"}}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "x11x"}}, false},
  };
  for (const Case& c : cases) {
    // An absent variable gives nullopt, distinct from one set to empty text.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(is_x11_session(env), c.x11);
  }
}

TEST(WindowPlan, rectangles_in_log_lines) {
  EXPECT_EQ(describe_rect(FrameRect{270, 100, 1380, 880}), "270,100 1380x880");
  EXPECT_EQ(describe_rect(std::nullopt), "nenhum");
}

}  // namespace
}  // namespace quenda
