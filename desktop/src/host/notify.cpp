/*
 * Sends one notification over the session bus and blocks until the service replies or the call
 * fails. The arguments are built separately from the call that consumes them.
 */
#include "host/notify.h"

#include <gio/gio.h>

#include "host/glib_glue.h"

namespace host {

namespace {
constexpr int kAnswerMs = 5000;
}  // namespace

GVariant* notification_arguments(const std::string& app_name, const std::string& title, const std::string& body) {
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Id 0 replaces no earlier notification, and timeout -1 leaves the expiry to the service. Both
  // builders are consumed here, giving empty actions and hints.
  return g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1);
}

std::optional<std::string> show_notification(const std::string& app_name, const std::string& title,
                                             const std::string& body) {
  glib::Error error;
  auto bus = glib::Object<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return "no session bus for notifications: " + error.message();
  // The call sinks the floating arguments, so they need no unref. A reply of another type than
  // "(u)" also counts as an error.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", notification_arguments(app_name, title, body), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kAnswerMs, nullptr, error.out());
  if (reply == nullptr) return "the notification was not shown: " + error.message();
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace host
