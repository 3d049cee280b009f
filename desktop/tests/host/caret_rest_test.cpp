// The caret's rest over GTK's real settings and a real window: it follows the person's timeout,
// wakes at input, and leaves the person's settings as they were. A resting caret still blinks, at
// a period of days: with blinking off the engine draws a frame at every display refresh while a
// text field has the keyboard.
#include <chrono>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "host/caret_rest.h"
#include "support/page_script.h"

namespace {

using namespace std::chrono_literals;

class CaretRestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    settings_ = gtk_settings_get_default();
    g_object_set(settings_, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kPersonsTime,
                 "gtk-cursor-blink-timeout", 1, nullptr);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window_);
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  static constexpr gint kPersonsTime = 1100;

  bool blinks() const {
    gboolean blink = FALSE;
    g_object_get(settings_, "gtk-cursor-blink", &blink, nullptr);
    return blink != FALSE;
  }

  // Blinking at the person's period, and at a resting one of more than a day.
  bool blinks_as_the_person() const { return blinks() && blink_time() == kPersonsTime; }
  bool blinks_as_at_rest() const { return blinks() && blink_time() > 2 * 86'400'000; }

  gint blink_time() const {
    gint time = 0;
    g_object_get(settings_, "gtk-cursor-blink-time", &time, nullptr);
    return time;
  }

  void press_key() {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
    event->key.keyval = GDK_KEY_a;
    event->key.time = GDK_CURRENT_TIME;
    gtk_widget_event(window_, event);
    gdk_event_free(event);
  }

  GtkSettings* settings_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(CaretRestTest, rests_after_the_persons_timeout_and_blinks_again_at_a_key) {
  host::CaretRest rest(settings_);
  rest.watch(window_);
  EXPECT_TRUE(blinks_as_the_person());
  ASSERT_TRUE(page_testing::spin_until([&] { return rest.resting(); }, 5s));
  EXPECT_TRUE(blinks_as_at_rest()) << blink_time();

  press_key();
  EXPECT_FALSE(rest.resting());
  EXPECT_TRUE(blinks_as_the_person());
  // Keys keep it awake; once they stop it rests again.
  const auto keys_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < keys_until) {
    press_key();
    page_testing::spin_until([] { return false; }, 100ms);
    ASSERT_FALSE(rest.resting()) << "the caret rested while keys came";
  }
  EXPECT_TRUE(page_testing::spin_until([&] { return rest.resting(); }, 5s));
}

TEST_F(CaretRestTest, leaves_the_persons_settings_as_they_were) {
  {
    host::CaretRest rest(settings_);
    rest.watch(window_);
    ASSERT_TRUE(page_testing::spin_until([&] { return rest.resting(); }, 5s));
    // The window goes first: input can no longer reach a handler of a window that is gone.
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }
  EXPECT_TRUE(blinks_as_the_person()) << "the person's blinking was not given back: " << blink_time();

  // A person whose caret never stops blinking keeps it so; one whose caret never blinks gets a
  // caret that rests for good, and their setting back at the end.
  g_object_set(settings_, "gtk-cursor-blink-timeout", G_MAXINT, nullptr);
  {
    host::CaretRest rest(settings_);
    page_testing::spin_until([] { return false; }, 1500ms);
    EXPECT_FALSE(rest.resting());
    EXPECT_TRUE(blinks_as_the_person());
  }
  g_object_set(settings_, "gtk-cursor-blink", FALSE, "gtk-cursor-blink-timeout", 1, nullptr);
  {
    host::CaretRest rest(settings_);
    EXPECT_TRUE(rest.resting());
    EXPECT_TRUE(blinks_as_at_rest());
    press_key();
    EXPECT_TRUE(blinks_as_at_rest()) << "a key woke a caret that never blinks";
  }
  EXPECT_FALSE(blinks());
  EXPECT_EQ(blink_time(), kPersonsTime);

  // Changes the person makes while the caret rests are theirs, and kept when the program ends.
  g_object_set(settings_, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-timeout", 1, nullptr);
  {
    host::CaretRest rest(settings_);
    ASSERT_TRUE(page_testing::spin_until([&] { return rest.resting(); }, 5s));
    g_object_set(settings_, "gtk-cursor-blink-timeout", 5, nullptr);
    EXPECT_FALSE(rest.resting()) << "a change of the person's timeout did not start it over";
    EXPECT_TRUE(blinks_as_the_person());
    g_object_set(settings_, "gtk-cursor-blink-timeout", 1, nullptr);
    ASSERT_TRUE(page_testing::spin_until([&] { return rest.resting(); }, 5s));
    g_object_set(settings_, "gtk-cursor-blink-time", 900, nullptr);
    EXPECT_FALSE(rest.resting());
    EXPECT_EQ(blink_time(), 900);
    g_object_set(settings_, "gtk-cursor-blink", FALSE, nullptr);
    EXPECT_TRUE(blinks_as_at_rest()) << "blinking turned off by the person stayed off for the engine";
  }
  EXPECT_FALSE(blinks());
  EXPECT_EQ(blink_time(), 900);
}

}  // namespace
