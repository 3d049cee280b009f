// What the application is built from: identity, windows, page files and their policy, the plug-in
// commands the page may call. Filled once by the application configuration before the build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xff;
};

struct WindowConfig {
  std::string label;       // name the program uses for the window ("main")
  std::string url;         // page path in the page store ("index.html")
  std::string title;       // title bar text at creation
  int width = 800;         // opening size, logical pixels
  int height = 600;
  int min_width = 0;       // smallest size the user can make it
  int min_height = 0;
  bool center = true;      // opened centred on its monitor
  bool resizable = true;   // the user can resize it
  bool visible = true;     // shown at creation; a hidden window waits for the program to show it
  Rgba background;         // drawn before the page paints
};

// Read-only store of the page files, each a raw Brotli stream keyed by "/index.html", "/assets/…".
class PageStore {
 public:
  virtual ~PageStore() = default;
  virtual std::optional<std::span<const std::uint8_t>> find(std::string_view path) const = 0;
};

// Which plug-in commands a window may call: "window|start_dragging" and so on.
struct GrantTable {
  std::string window_label;              // the only window whose calls are granted
  std::set<std::string, std::less<>> commands;  // "plugin|command"
  std::vector<std::string> opener_scope;  // URL patterns the opener may open ("https://*")

  bool allows(std::string_view label, std::string_view plugin, std::string_view command) const;
  bool opener_allows(std::string_view url) const;
};

struct Config {
  std::string product_name;  // "Quenda"
  std::string version;       // "0.2.5"
  std::string identifier;    // reverse-domain id; names the application folders
  std::vector<WindowConfig> windows;

  std::string app_scheme = "quenda";            // scheme of the page's own origin: quenda://localhost/
  const PageStore* pages = nullptr;             // page files; must outlive the application
  // Content-Security-Policy header of an HTML page, for the nonce of that response.
  std::function<std::string(std::string_view nonce)> page_policy;
  // The placeholder in HTML pages that the server replaces with the response's nonce.
  std::string nonce_placeholder = "__QUENDA_STYLE_NONCE__";
  // The page side of the host, injected into the top frame before any page script runs.
  std::string_view host_script;

  GrantTable grants;
  nlohmann::json plugin_settings = nlohmann::json::object();  // by plug-in name
  std::vector<std::uint8_t> icon_rgba;  // default window icon, square RGBA
  int icon_size = 0;
};

}  // namespace host
