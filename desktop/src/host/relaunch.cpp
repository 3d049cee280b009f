/*
 * Holds the process-wide wish for a restart and starts the new copy. relaunch does not read the
 * flag itself, so its caller has to ask relaunch_requested first.
 */
#include "host/relaunch.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <glib.h>

#include "host/glib_glue.h"
#include "lib/log.h"

namespace host {

namespace {
std::atomic<bool> requested{false};
}  // namespace

void request_relaunch() { requested = true; }
void cancel_relaunch() { requested = false; }
bool relaunch_requested() { return requested.load(); }

bool relaunch() {
  std::error_code ec;
  const char* image = std::getenv("APPIMAGE");
  const std::filesystem::path program = image != nullptr && *image != '\0'
                                            ? std::filesystem::path(image)
                                            : std::filesystem::read_symlink("/proc/self/exe", ec);
  glib::Error error;
  // Only a failed read_symlink sets ec; with a non-empty APPIMAGE it stays clear and the spawn is
  // tried. The copy gets the program path as its sole argument.
  if (!ec) {
    const std::string text = program.string();
    gchar* argv[] = {const_cast<gchar*>(text.c_str()), nullptr};
    if (g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, error.out())) return true;
  }
  quenda::log_line("[host] o programa não foi reaberto (" + program.string() +
                   "): " + (ec ? ec.message() : error.message()));
  return false;
}

}  // namespace host
