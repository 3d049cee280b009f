// The overlay's section of the preferences as the page sees it, over a real preferences file.
#include <gtest/gtest.h>

#include "notch/notch_prefs.h"
#include "support/headless_app.h"
#include "support/temp_home.h"

namespace quenda::notch {
namespace {

using testing::TempHome;
using testing::write_file;

TEST(NotchPrefs, notch_visibility_is_saved_then_announced) {
  TempHome home;
  testing::HeadlessApp app(host::AppDirs::resolve("br.com.halvert.quenda"));
  auto state = std::make_shared<PrefsState>(default_preferences(), home.path() / "preferences.json");
  app.states().manage(state);
  ASSERT_EQ(prefs_set_notch_visibility(app, *state, NotchVisibility::Hidden), std::nullopt);
  EXPECT_EQ(load_preferences(state->file()).notch.visibility, NotchVisibility::Hidden);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "notch://prefs");
  EXPECT_EQ(events[0].second["visibility"], "hidden");

  write_file(home.path() / "blocked", "x");
  PrefsState blocked(default_preferences(), home.path() / "blocked" / "preferences.json");
  EXPECT_NE(prefs_set_notch_visibility(app, blocked, NotchVisibility::Collapsed), std::nullopt);
  EXPECT_EQ(app.events().size(), 1u);
}

}  // namespace
}  // namespace quenda::notch
