// The text caret of the program's pages stops blinking after a while without input, as GTK's own
// text fields do (the person's gtk-cursor-blink-timeout, 10 s by default), and blinks again at the
// next key, click or return of the keyboard.
//
// The web engine blinks the caret of a focused text field for as long as the window holds the
// keyboard, and ignores that timeout. A terminal keeps the keyboard in such a field, whose caret
// nobody sees: every blink has the window draw a frame, which without a GPU costs an idle window
// more processor time than everything else it does. The engine takes its blinking from GTK's
// settings and follows their changes, so the caret rests by turning gtk-cursor-blink off for the
// program while nobody types, and back on at the next input.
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
  void set_blink(bool blink);

  struct Watched {
    GtkWidget* widget = nullptr;  // null once the widget is gone
    std::vector<gulong> handlers;
  };

  GtkSettings* settings_;
  std::vector<std::unique_ptr<Watched>> watched_;
  gulong notify_blink_ = 0;
  gulong notify_timeout_ = 0;
  // The person's own settings, as they were before this object and whenever they change.
  bool person_blinks_ = true;
  std::int64_t timeout_us_ = 0;  // 0: never stops blinking
  bool resting_ = false;
  bool changing_ = false;  // our own change of gtk-cursor-blink is under way
  std::int64_t last_input_us_ = 0;
  guint deadline_ = 0;
};

}  // namespace host
