/*
 * Answers page calls about the application, its events and its window. Each plug-in compares the
 * command's text, answers through the call's responder and returns true, or returns false without
 * answering when it does not know the command. The plug-ins hold no state of their own: what they
 * report is read from the app, the window or GTK during the call.
 */
#include <gtk/gtk.h>

#include "host/plugins/args.h"
#include "host/plugins/plugins.h"

namespace host::plugins {

namespace {

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(App& app, Window&, std::string_view command, Invoke& call) override {
    if (command == "version") call.responder.resolve(app.config().version);
    else if (command == "name") call.responder.resolve(app.config().product_name);
    else if (command == "identifier") call.responder.resolve(app.config().identifier);
    else return false;
    return true;
  }
};

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(App& app, Window&, std::string_view command, Invoke& call) override {
    // Listening is kept by the page itself; emit sends a page event to every page.
    if (command == "listen" || command == "unlisten") {
      call.responder.resolve(nullptr);
    } else if (command == "emit" || command == "emit_to") {
      const std::string event = text_arg(call, "event");
      // A missing, null or empty name ends up here; a name that is not text has already thrown
      // BadArgument.
      if (event.empty()) {
        call.responder.reject("event name missing");
        return true;
      }
      const Json& args = call_args(call);
      // The arguments are const, and indexing a const JSON object by a missing key is undefined,
      // hence the check first. An event without a payload is sent with null.
      app.emit(event, args.contains("payload") ? args["payload"] : Json());
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
};

// Starts a window move from the pointer's present position, since a page call brings no GTK event
// to take the button, position or time from. Button 1 is the primary one. Without a seat or
// pointer nothing moves, yet start_dragging still resolves.
void begin_move(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0, y = 0;
  // These are root window coordinates, which the move below expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(App&, Window& window, std::string_view command, Invoke& call) override {
    const Responder& r = call.responder;
    if (command == "is_maximized") r.resolve(window.is_maximized());
    else if (command == "is_fullscreen") r.resolve(window.is_fullscreen());
    else if (command == "is_focused") r.resolve(static_cast<bool>(gtk_window_is_active(window.gtk_window())));
    else if (command == "is_visible") r.resolve(window.is_visible());
    else if (command == "is_resizable") r.resolve(window.resizable());
    else if (command == "title") r.resolve(window.title());
    else if (command == "scale_factor") r.resolve(window.scale_factor());
    else if (command == "inner_size" || command == "outer_size") {
      // The frame is multiplied by the scale factor: 800 by 600 at scale 2 answers 1600 by 1200.
      Rect f = window.frame();
      const int s = window.scale_factor();
      r.resolve({{"width", f.width * s}, {"height", f.height * s}});
    } else if (command == "inner_position" || command == "outer_position") {
      // Scaled like the size, so x 100 at scale 2 answers 200.
      Rect f = window.frame();
      const int s = window.scale_factor();
      r.resolve({{"x", f.x * s}, {"y", f.y * s}});
    } else if (command == "theme") {
      gboolean dark = FALSE;
      // This setting belongs to the whole program, not to the calling window, so set_theme below
      // changes what every window reads here.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      r.resolve(dark ? "dark" : "light");
    } else if (command == "set_theme") {
      const std::string theme = text_arg(call, "theme");
      // Only the exact text "dark" turns it on; any other text, or none, selects light.
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark", nullptr);
      r.resolve(nullptr);
    } else if (command == "start_dragging") {
      begin_move(window.gtk_window());
      r.resolve(nullptr);
    } else if (command == "internal_toggle_maximize" || command == "toggle_maximize") {
      window.set_maximized(!window.is_maximized());
      r.resolve(nullptr);
    } else if (command == "minimize") {
      gtk_window_iconify(window.gtk_window());
      r.resolve(nullptr);
    } else if (command == "close") {
      // Answered first, while the window that asked has not been told to close.
      r.resolve(nullptr);
      window.close();
    } else {
      return false;
    }
    return true;
  }
};

// Takes the name "fs" but declines every command, leaving the call unanswered here.
class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }
  bool handle(App&, Window&, std::string_view, Invoke&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_app() { return std::make_unique<AppPlugin>(); }
std::unique_ptr<Plugin> make_event() { return std::make_unique<EventPlugin>(); }
std::unique_ptr<Plugin> make_window() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> make_fs() { return std::make_unique<FsPlugin>(); }

}  // namespace host::plugins
