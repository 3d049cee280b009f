// The text caret of the program's pages stops blinking after a while without input, as GTK's own
// text fields do (the person's gtk-cursor-blink-timeout, 10 s by default), and blinks again at the
// next key, click or return of the keyboard.
//
// The web engine blinks the caret of a focused text field for as long as the window holds the
// keyboard, and ignores that timeout. A terminal keeps the keyboard in such a field, whose caret
// nobody sees: every blink has the window draw a frame, which without a GPU costs an idle window
// more processor time than everything else it does. The engine takes its blinking from GTK's
// settings and follows their changes, so the caret rests by being given a blink period of days
// for the program while nobody types, and the person's period back at the next input. Blinking is
// never turned off: the engine, painting without acceleration, then draws a frame at every display
// refresh for as long as a text field holds the keyboard, so a person whose caret never blinks
// gets the resting period for good, a caret that stays lit as theirs does.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <gtk/gtk.h>

namespace host {

class CaretRest {
 public:
  // Follows `settings` (gtk_settings_get_default() for the program). Does nothing while the
  // person's settings never blink or never stop blinking.
  explicit CaretRest(GtkSettings* settings);
  // Gives the person's own blinking back.
  ~CaretRest();
  CaretRest(const CaretRest&) = delete;
  CaretRest& operator=(const CaretRest&) = delete;

  // Input that reaches `widget` wakes the caret. Either may go first.
  void watch(GtkWidget* widget);

  // Whether the caret rests now.
  bool resting() const { return resting_; }

 private:
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
  static void on_setting_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_deadline(gpointer self);

  void read_person_settings();
  void wake();
  void rest();
  void arm(std::int64_t after_us);
  // Puts the resting period, or the person's own blinking, into the settings.
  void apply(bool resting);

  struct Watched {
    GtkWidget* widget = nullptr;  // null once the widget is gone
    std::vector<gulong> handlers;
  };

  GtkSettings* settings_;
  std::vector<std::unique_ptr<Watched>> watched_;
  std::vector<gulong> notify_;
  // The person's own settings, as they were before this object and whenever they change.
  bool person_blinks_ = true;
  gint person_blink_time_ms_ = 1200;
  std::int64_t timeout_us_ = 0;  // 0: never stops blinking
  bool resting_ = false;
  std::int64_t last_input_us_ = 0;
  guint deadline_ = 0;
};

}  // namespace host
