/*
 * Asks other programs on the desktop to show or open a path, and reports failure as text, with an
 * empty optional meaning success. Both public functions first turn away paths that cannot be
 * passed on. Revealing then tries the file manager over the session bus and, only if that call
 * fails, the portal over the same connection; opening goes through GIO's launcher instead.
 */
#include "host/desktop_opener.h"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "host/glib_glue.h"

namespace host {

namespace {

// Long enough for a file manager that is started by the call itself.
constexpr int kCallTimeoutMs = 25'000;

std::optional<std::string> path_problem(const std::string& path) {
  if (path.empty()) return "the path is empty";
  // c_str() would end at the NUL, so the calls below would act on a shorter, different path.
  if (path.find('\0') != std::string::npos) return "the path holds a NUL byte";
  return std::nullopt;
}

std::optional<std::string> show_items(GDBusConnection* bus, const std::string& path) {
  const auto file = glib::Object<GFile>::adopt(g_file_new_for_path(path.c_str()));
  glib::String uri(g_file_get_uri(file.get()));
  // The "^as" format reads a null-terminated array, so the trailing nullptr is required.
  const gchar* uris[] = {uri.get(), nullptr};
  glib::Error error;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      error.out());
  // Only the arrival of a reply counts as success; its content is not read.
  if (reply == nullptr) return error.message();
  g_variant_unref(reply);
  return std::nullopt;
}

std::optional<std::string> open_directory(GDBusConnection* bus, const std::string& path) {
  // A descriptor that only names the item: the portal opens the folder that holds it.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::string(g_strerror(errno));
  const auto fds = glib::Object<GUnixFDList>::adopt(g_unix_fd_list_new());
  glib::Error error;
  // The list keeps its own duplicate of the descriptor, so ours is closed right after, whether or
  // not the append worked. The returned index is what the "h" argument below refers to.
  const int index = g_unix_fd_list_append(fds.get(), fd, error.out());
  ::close(fd);
  if (index < 0) return error.message();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // The call takes over the floating arguments, and building them consumes the options builder, so
  // neither is freed here.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
      "OpenDirectory", g_variant_new("(sha{sv})", "", index, &options), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, fds.get(), nullptr, nullptr, error.out());
  if (reply == nullptr) return error.message();
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> reveal_in_file_manager(const std::string& path) {
  if (auto problem = path_problem(path)) return problem;
  glib::Error error;
  const auto bus = glib::Object<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return "no session bus to reach the file manager: " + error.message();
  // This text is kept so that a failure of both ways can report both reasons.
  const std::optional<std::string> file_manager = show_items(bus.get(), path);
  if (!file_manager) return std::nullopt;
  const std::optional<std::string> portal = open_directory(bus.get(), path);
  if (!portal) return std::nullopt;
  return "the file manager did not show the item (" + *file_manager + ") and the desktop portal did not open its folder (" +
         *portal + ")";
}

std::optional<std::string> open_with_default_app(const std::string& path) {
  if (auto problem = path_problem(path)) return problem;
  const auto file = glib::Object<GFile>::adopt(g_file_new_for_path(path.c_str()));
  glib::String uri(g_file_get_uri(file.get()));
  glib::Error error;
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, error.out())) return error.message();
  return std::nullopt;
}

}  // namespace host
