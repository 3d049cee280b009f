#include "host/caret_rest.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace host {

namespace {

constexpr const char* kInputSignals[] = {"key-press-event", "button-press-event", "touch-event", "focus-in-event"};
// The settings this follows: a change by the person to any of them is theirs from then on.
constexpr const char* kSettings[] = {"gtk-cursor-blink", "gtk-cursor-blink-time", "gtk-cursor-blink-timeout"};
// A resting caret's blink period: the engine redraws it every six days or so. GTK's own fields
// multiply the period by two in an int, which this still fits.
constexpr gint kRestingBlinkTimeMs = 1'000'000'000;

// gtk-cursor-blink-timeout in microseconds; 0 for GTK's largest value, which means "never stop".
std::int64_t timeout_us_of(gint seconds) {
  return seconds <= 0 || seconds == INT_MAX ? 0 : std::int64_t{seconds} * G_USEC_PER_SEC;
}

}  // namespace

CaretRest::CaretRest(GtkSettings* settings) : settings_(GTK_SETTINGS(g_object_ref(settings))) {
  read_person_settings();
  for (const char* setting : kSettings) {
    notify_.push_back(g_signal_connect(settings_, (std::string("notify::") + setting).c_str(),
                                       G_CALLBACK(on_setting_changed), this));
  }
  wake();
}

CaretRest::~CaretRest() {
  for (const auto& watched : watched_) {
    if (watched->widget == nullptr) continue;
    for (gulong handler : watched->handlers) g_signal_handler_disconnect(watched->widget, handler);
    g_object_remove_weak_pointer(G_OBJECT(watched->widget), reinterpret_cast<gpointer*>(&watched->widget));
  }
  if (deadline_ != 0) g_source_remove(deadline_);
  for (gulong handler : notify_) g_signal_handler_disconnect(settings_, handler);
  if (resting_) apply(false);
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
  // The value in force is either what the rest put there, whose notice may come late (GLib
  // holds back a notice of a setting changed from within another's), or the person's change,
  // followed from now on. While the caret rests the other settings read are the rest's own, so
  // only the changed one is taken.
  gboolean blink = TRUE;
  gint value = 0;
  if (g_strcmp0(spec->name, "gtk-cursor-blink") == 0) {
    g_object_get(rest->settings_, spec->name, &blink, nullptr);
    if ((blink != FALSE) == (rest->resting_ || rest->person_blinks_)) return;
    rest->person_blinks_ = blink != FALSE;
  } else if (g_strcmp0(spec->name, "gtk-cursor-blink-time") == 0) {
    g_object_get(rest->settings_, spec->name, &value, nullptr);
    if (value == (rest->resting_ ? kRestingBlinkTimeMs : rest->person_blink_time_ms_)) return;
    rest->person_blink_time_ms_ = value;
  } else {
    g_object_get(rest->settings_, spec->name, &value, nullptr);
    const std::int64_t timeout_us = timeout_us_of(value);
    if (timeout_us == rest->timeout_us_) return;
    rest->timeout_us_ = timeout_us;
  }
  // The person's settings are in force again, the rest starts over from them.
  if (rest->resting_) {
    rest->resting_ = false;
    rest->apply(false);
  }
  if (rest->deadline_ != 0) {
    g_source_remove(rest->deadline_);
    rest->deadline_ = 0;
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
  g_object_get(settings_, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &person_blink_time_ms_,
               "gtk-cursor-blink-timeout", &timeout_s, nullptr);
  person_blinks_ = blink != FALSE;
  timeout_us_ = timeout_us_of(timeout_s);
}

// Every input lands here, keys among it: a time stamp, and a timer only when none runs.
void CaretRest::wake() {
  if (!person_blinks_) {
    // A caret that never blinks rests for good.
    if (!resting_) {
      resting_ = true;
      apply(true);
    }
    return;
  }
  if (resting_) {
    resting_ = false;
    apply(false);
  }
  if (timeout_us_ == 0) return;
  last_input_us_ = g_get_monotonic_time();
  if (deadline_ == 0) arm(timeout_us_);
}

void CaretRest::rest() {
  if (resting_ || !person_blinks_ || timeout_us_ == 0) return;
  resting_ = true;
  apply(true);
}

void CaretRest::arm(std::int64_t after_us) {
  const auto ms = static_cast<guint>(std::max<std::int64_t>(1, (after_us + 999) / 1000));
  deadline_ = g_timeout_add(ms, on_deadline, this);
}

void CaretRest::apply(bool resting) {
  if (resting) {
    g_object_set(settings_, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kRestingBlinkTimeMs, nullptr);
  } else {
    g_object_set(settings_, "gtk-cursor-blink", person_blinks_ ? TRUE : FALSE, "gtk-cursor-blink-time",
                 person_blink_time_ms_, nullptr);
  }
}

}  // namespace host
