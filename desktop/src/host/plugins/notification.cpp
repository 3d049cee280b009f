/*
 * Answers the page's notification commands: permission questions at once, and a notification
 * through an asynchronous D-Bus call on the session bus. For the latter, the responder moves to
 * the heap and travels with the call, and the reply callback takes it back to resolve with the
 * notification's id or reject with the bus error.
 */
#include <gio/gio.h>

#include "host/glib_glue.h"
#include "host/notify.h"
#include "host/plugins/args.h"
#include "host/plugins/plugins.h"
#include "lib/guarded.h"

namespace host::plugins {

namespace {

// Keeps no state of its own; what one call needs is passed along with it.
class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  bool handle(App& app, Window&, std::string_view command, Invoke& call) override {
    // The desktop shows notifications without asking the user first.
    if (command == "is_permission_granted") {
      // This command answers a boolean, while the other permission commands below answer the word
      // "granted".
      call.responder.resolve(true);
    } else if (command == "request_permission" || command == "permission_state" || command == "check_permissions") {
      call.responder.resolve("granted");
    } else if (command == "notify" || command == "show") {
      const Json& args = call_args(call);
      // The fields may come nested under "options" or directly among the arguments; the nested
      // form wins when that key is present.
      const Json& options = args.contains("options") ? record_member(args, "options") : args;
      notify(app.config().product_name, text_member(options, "title"), text_member(options, "body"), call.responder);
    } else {
      return false;
    }
    return true;
  }

 private:
  static void notify(const std::string& app_name, const std::string& title, const std::string& body, Responder responder) {
    glib::Error error;
    // The call returns a reference to the shared session connection, which adopt takes over and
    // releases on leaving this method.
    auto bus = glib::Object<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
      responder.reject("no session bus for notifications: " + error.message());
      return;
    }
    // The reply must have the type "(u)", one unsigned 32-bit number, or the call ends in an
    // error. It also fails when no reply comes within 5000 milliseconds.
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", notification_arguments(app_name, title, body),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes ownership back first, so the responder is freed on both the failing and the
          // succeeding path.
          std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
          quenda::guarded("o aviso da area de trabalho", [&] {
            glib::Error error;
            glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
            if (!reply) {
              responder->reject("the notification was not shown: " + error.message());
              return;
            }
            guint32 id = 0;
            g_variant_get(reply.get(), "(u)", &id);
            responder->resolve(id);
          });
        },
        new Responder(std::move(responder)));
  }
};

}  // namespace

std::unique_ptr<Plugin> make_notification() { return std::make_unique<NotificationPlugin>(); }

}  // namespace host::plugins
