/*
 * Builds the table that tells the host what the window "main" may call. The rows hold command
 * names by plug-in, and page_grants() flattens them into "plugin|command" keys, then adds the
 * window label and the opener's address patterns. A command without a row gets no key, so the rows
 * are the one place to edit when the page needs another command.
 */
#include "app/grants.h"

#include <string_view>
#include <vector>

namespace quenda::appconfig {
namespace {

// Both members view string literals, which last as long as the program. A row filled from a
// temporary string would leave them dangling.
struct PluginGrant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// Each row is one permission the page holds; a plug-in may appear in more than one.
const std::vector<PluginGrant>& granted() {
  // Built at the first call and shared by later ones; the language makes this initialisation safe
  // when threads race for it.
  static const std::vector<PluginGrant> rows = {
      {"app",
       {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows", "host_version"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
        "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
        "is_checked", "set_checked", "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      // Queries only, plus the maximise toggle of the page's own title bar: the page cannot resize,
      // minimise or move the window except by a drag the user starts.
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
        "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
        "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
        "internal_toggle_maximize"}},
      {"window", {"start_dragging"}},
      {"window", {"set_theme"}},
      {"window", {"close"}},
      {"dialog", {"message", "open", "save"}},
      // The page's copy and paste keys in the terminals.
      {"clipboard", {"read_text", "write_text"}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types",
        "register_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions",
        "show", "batch", "list_channels", "delete_channel", "create_channel", "permission_state"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"restart"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
      {"window-state", {"filename", "restore_state", "save_window_state"}},
  };
  // The reference stays valid until the program ends, since the rows are static.
  return rows;
}

}  // namespace

// Returns a new table by value at each call, so a caller may change its copy without touching the
// rows.
host::GrantTable page_grants() {
  host::GrantTable table;
  table.window_label = "main";
  for (const auto& grant : granted()) {
    for (auto command : grant.commands) {
      // The row "window" with "close" gives "window|close". The key carries no trace of its row,
      // so splitting a plug-in over several rows grants the same as one long row.
      table.commands.insert(std::string(grant.plugin) + "|" + std::string(command));
    }
  }
  // These patterns are separate from the command keys: "opener|open_url" names the command, the
  // patterns name the addresses. Mail, telephone and web addresses are listed, and no pattern here
  // names a file address.
  table.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return table;
}

}  // namespace quenda::appconfig
