/*
 * Reads the GL renderer's name and turns hardware acceleration off in a view's settings when that
 * name is a software renderer's. Name and verdict are each worked out on first use and kept in
 * function-local statics, so later views only receive the setting. An empty name matches no word,
 * so without GL the view's policy stays untouched.
 */
#include "host/compositing.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include "host/glib_glue.h"
#include "lib/log.h"

namespace host {

namespace {

std::string read_renderer() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return {};
  glib::Error error;
  auto context =
      glib::Object<GdkGLContext>::adopt(gdk_window_create_gl_context(gdk_screen_get_root_window(screen), error.out()));
  if (!context || !gdk_gl_context_realize(context.get(), error.out())) {
    quenda::log_line("[janela] sem GL nesta tela (" + error.message() + "): o motor escolhe como pintar");
    return {};
  }
  gdk_gl_context_make_current(context.get());
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // Null when the query fails, which a std::string can't be built from. The text is copied while
  // the context is still current.
  std::string renderer = name != nullptr ? name : "";
  gdk_gl_context_clear_current();
  return renderer;
}

}  // namespace

const std::string& gl_renderer() {
  static const std::string renderer = read_renderer();
  return renderer;
}

bool draws_in_software(std::string_view renderer) {
  std::string lower(renderer);
  // Taken as unsigned char because std::tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  constexpr std::array<std::string_view, 5> kSoftware{"llvmpipe", "softpipe", "swrast", "swiftshader", "software"};
  // Searched as a substring, since a driver may add details: "llvmpipe (LLVM, 256 bits)" still
  // matches "llvmpipe".
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

void choose_compositing(WebKitSettings* settings) {
  static const bool software = [] {
    const std::string& renderer = gl_renderer();
    const bool in_software = draws_in_software(renderer);
    if (in_software) {
      quenda::log_line("[janela] o GL desenha em software (" + renderer +
                       "): páginas pintadas sem composição acelerada");
    }
    return in_software;
  }();
  if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace host
