#include <gio/gio.h>

#include "host/glib_glue.h"
#include "host/plugins/args.h"
#include "host/plugins/plugins.h"

namespace host::plugins {

namespace {

std::string open_with_system(const std::string& url) {
  glib::Error error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return error.message();
  return {};
}

}  // namespace

OpenerPlugin::OpenerPlugin(SystemOpen system_open)
    : system_open_(system_open ? std::move(system_open) : SystemOpen(open_with_system)) {}

bool OpenerPlugin::handle(App& app, Window&, std::string_view command, Invoke& call) {
  if (command == "open_url") {
    const std::string url = text_arg(call, "url");
    if (!app.config().grants.opener_allows(url)) {
      call.responder.reject("opening " + url + " is not allowed");
      return true;
    }
    const std::string error = system_open_(url);
    if (error.empty()) call.responder.resolve(nullptr);
    else call.responder.reject("cannot open " + url + ": " + error);
    return true;
  }
  if (command == "reveal_item_in_dir") {
    const std::string path = text_arg(call, "path");
    if (path.empty() || path.front() != '/') {
      call.responder.reject("reveal needs an absolute path");
      return true;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
      call.responder.reject("no session bus to reach the file manager");
      return true;
    }
    glib::Object<GFile> file = glib::Object<GFile>::adopt(g_file_new_for_path(path.c_str()));
    glib::String uri(g_file_get_uri(file.get()));
    const gchar* uris[] = {uri.get(), nullptr};
    auto* responder = new Responder(call.responder);
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
          glib::Error error;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
          if (reply != nullptr) {
            g_variant_unref(reply);
            responder->resolve(nullptr);
          } else {
            responder->reject("the file manager did not show the item: " + error.message());
          }
        },
        responder);
    g_object_unref(bus);
    return true;
  }
  return false;
}

}  // namespace host::plugins
