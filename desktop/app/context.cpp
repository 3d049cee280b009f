#include "app/context.h"

#include <stdexcept>
#include <system_error>

#include "app/csp.h"
#include "app/grants.h"
#include "app/icon.h"

namespace quenda::appconfig {
namespace {

host::WindowConfig main_window() {
  host::WindowConfig window;
  window.label = std::string(main_window_label);
  window.url = "index.html";
  window.title = "Quenda";
  // Opens at the splash's size and stays fixed until the page asks the program to grow it.
  window.width = 440;
  window.height = 320;
  window.min_width = 440;
  window.min_height = 320;
  window.center = true;
  window.resizable = false;
  // Created hidden: the page shows it once it has painted its splash, on X11 where the saved
  // position puts it, and the watchdog shows it when the page never does.
  window.visible = false;
  // The boot splash's colour, so nothing flashes before the page paints.
  window.background = {0x37, 0x11, 0x2f, 0xff};
  return window;
}

// The updater tries the endpoints in order; at check time QUENDA_UPDATER_ENDPOINT, when set,
// takes their place (for a loopback release server in tests).
nlohmann::json updater_settings() {
  return {
      {"endpoints", nlohmann::json::array({
                        "https://quenda.halvert.com.br/releases/latest/download/latest.json",
                        "https://quenda.halvert.com.br/downloads/latest.json",
                    })},
      // A minisign public key file (comment line, key line), base64.
      {"pubkey",
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTU2RkNGOTE3MEQxQjdFNwpSV1RudDlGd2tjOXZG"
       "ZGlqYlBFSUVDZmFpWTdGYTM5M0d1VGczVEg1c2h6bSthNXVYN01USWttbwo="},
      {"windows", {{"installMode", "passive"}}},
  };
}

std::filesystem::path beside_running_program(std::string_view name) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw std::runtime_error("cannot locate the running program (/proc/self/exe): " + error.message());
  }
  return program.parent_path() / name;
}

}  // namespace

ApplicationContext build_application_context(const EmbeddedPages& pages) {
  ApplicationContext context;
  host::Config& config = context.config;
  config.product_name = "Quenda";
  config.version = "0.2.5";
  config.identifier = "br.com.halvert.quenda";
  config.windows = {main_window()};

  config.pages = &pages;
  config.host_script = pages.host_script();
  config.page_policy = [hashes = std::vector<std::string>(pages.script_hashes().begin(),
                                                           pages.script_hashes().end())](
                           std::string_view nonce) {
    return content_security_policy(production_policy, hashes, nonce);
  };

  config.grants = page_grants();
  config.plugin_settings["updater"] = updater_settings();
  config.icon_rgba = draw_window_icon();
  config.icon_size = window_icon_size;

  context.package = {"quenda-desktop", "Quenda desktop terminal studio", {"Halvert"}};
  context.tunnel_program = beside_running_program("quenda-tunnel");
  return context;
}

}  // namespace quenda::appconfig
