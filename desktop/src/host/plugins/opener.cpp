/*
 * Opens addresses the grants allow with the desktop's default handler, and reveals files through
 * the file manager on a blocking worker.
 */
#include <gio/gio.h>

#include "host/desktop_opener.h"
#include "host/glib_glue.h"
#include "host/plugins/args.h"
#include "host/plugins/plugins.h"
#include "lib/guarded.h"

namespace host::plugins {

namespace {

// Turns GLib's result into the form SystemOpen expects: an error text, or an empty string on
// success.
std::string open_with_system(const std::string& url) {
  glib::Error error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return error.message();
  return {};
}

}  // namespace

// An empty function selects the desktop's own handler; passing another one replaces how addresses
// are opened.
OpenerPlugin::OpenerPlugin(SystemOpen system_open)
    : system_open_(system_open ? std::move(system_open) : SystemOpen(open_with_system)) {}

bool OpenerPlugin::handle(App& app, Window&, std::string_view command, Invoke& call) {
  if (command == "open_url") {
    const std::string url = text_arg(call, "url");
    // The grant is checked before the system sees the address. A refused address still returns
    // true, since the command itself was recognised.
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
    // "/home/ana/a.txt" passes, while "a.txt" and an empty path are rejected. The emptiness test
    // must come first because front() needs a character.
    if (path.empty() || path.front() != '/') {
      call.responder.reject("reveal needs an absolute path");
      return true;
    }
    // The file manager may take its time to come up: the wait is no business of the main loop.
    app.runtime().blocking().post([path, responder = call.responder] {
      // A value here is the failure text; no value means success. The worker uses its own copies
      // of the path and the responder.
      if (const std::optional<std::string> failure = reveal_in_file_manager(path)) {
        responder.reject("cannot show " + path + ": " + *failure);
      } else {
        responder.resolve(nullptr);
      }
    });
    return true;
  }
  return false;
}

}  // namespace host::plugins
