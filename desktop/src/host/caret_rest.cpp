#include "host/caret_rest.h"

#include <algorithm>
#include <climits>
#include <memory>

namespace host {

namespace {

constexpr const char* kInputSignals[] = {"key-press-event", "button-press-event", "touch-event", "focus-in-event"};

}  // namespace

CaretRest::CaretRest(GtkSettings* settings) : settings_(GTK_SETTINGS(g_object_ref(settings))) {
  read_person_settings();
  notify_blink_ = g_signal_connect(settings_, "notify::gtk-cursor-blink", G_CALLBACK(on_setting_changed), this);
  notify_timeout_ =
      g_signal_connect(settings_, "notify::gtk-cursor-blink-timeout", G_CALLBACK(on_setting_changed), this);
  wake();
}

CaretRest::~CaretRest() {
  for (const auto& watched : watched_) {
    if (watched->widget == nullptr) continue;
    for (gulong handler : watched->handlers) g_signal_handler_disconnect(watched->widget, handler);
    g_object_remove_weak_pointer(G_OBJECT(watched->widget), reinterpret_cast<gpointer*>(&watched->widget));
  }
  if (deadline_ != 0) g_source_remove(deadline_);
  g_signal_handler_disconnect(settings_, notify_blink_);
  g_signal_handler_disconnect(settings_, notify_timeout_);
  if (resting_) set_blink(person_blinks_);
  g_object_unref(settings_);
}

void CaretRest::watch(GtkWidget* widget) {
  auto watched = std::make_unique<Watched>();
  watched->widget = widget;
  // Cleared by GTK when the widget goes first.
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&watched->widget));
  for (const char* signal : kInputSignals) {
    watched->handlers.push_back(g_signal_connect(widget, signal, G_CALLBACK(on_input), this));
  }
  watched_.push_back(std::move(watched));
}

gboolean CaretRest::on_input(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretRest*>(self)->wake();
  return FALSE;  // the event goes on to the page
}

void CaretRest::on_setting_changed(GObject*, GParamSpec* spec, gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  if (rest->changing_) return;
  // The person changed their settings while the program runs: follow them from now on.
  if (g_strcmp0(spec->name, "gtk-cursor-blink") == 0) {
    // Their value is in force now, whatever the rest had set.
    rest->resting_ = false;
    rest->read_person_settings();
  } else {
    const bool blinks = rest->person_blinks_;
    rest->read_person_settings();
    // While the caret rests, the blinking read is the rest's own.
    rest->person_blinks_ = blinks;
  }
  rest->wake();
}

gboolean CaretRest::on_deadline(gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  rest->deadline_ = 0;
  const std::int64_t left = rest->last_input_us_ + rest->timeout_us_ - g_get_monotonic_time();
  if (left > 0) {
    rest->arm(left);
  } else {
    rest->rest();
  }
  return G_SOURCE_REMOVE;
}

void CaretRest::read_person_settings() {
  gboolean blink = TRUE;
  gint timeout_s = 0;
  g_object_get(settings_, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout_s, nullptr);
  person_blinks_ = blink != FALSE;
  // GTK's largest value means "never stop".
  timeout_us_ = timeout_s <= 0 || timeout_s == INT_MAX ? 0 : std::int64_t{timeout_s} * G_USEC_PER_SEC;
}

// Every input lands here, keys among it: a time stamp, and a timer only when none runs.
void CaretRest::wake() {
  if (!person_blinks_ || timeout_us_ == 0) {
    if (resting_) {
      resting_ = false;
      set_blink(person_blinks_);
    }
    return;
  }
  last_input_us_ = g_get_monotonic_time();
  if (resting_) {
    resting_ = false;
    set_blink(true);
  }
  if (deadline_ == 0) arm(timeout_us_);
}

void CaretRest::rest() {
  if (resting_ || !person_blinks_ || timeout_us_ == 0) return;
  resting_ = true;
  set_blink(false);
}

void CaretRest::arm(std::int64_t after_us) {
  const auto ms = static_cast<guint>(std::max<std::int64_t>(1, (after_us + 999) / 1000));
  deadline_ = g_timeout_add(ms, on_deadline, this);
}

void CaretRest::set_blink(bool blink) {
  changing_ = true;
  g_object_set(settings_, "gtk-cursor-blink", blink ? TRUE : FALSE, nullptr);
  changing_ = false;
}

}  // namespace host
