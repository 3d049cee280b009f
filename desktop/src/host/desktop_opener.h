// Handing a path to the desktop around the window: showing it in the file manager and opening it
// with the user's default application. Both block on D-Bus or the launcher, so they run on a
// blocking thread, never on the main loop; any thread may call them.
#pragma once

#include <optional>
#include <string>

namespace host {

// Shows the item at `path` (absolute) selected in the desktop's file manager: ShowItems of
// org.freedesktop.FileManager1 with its file:// address, else OpenDirectory of the desktop
// portal's OpenURI with a descriptor of the item. Nothing on success, else what failed.
std::optional<std::string> reveal_in_file_manager(const std::string& path);

// Opens the item at `path` with the default application for its type, handed over as a file://
// address, so a name that begins with "-" never reads as an option. A relative path counts from
// this program's folder. Nothing once the application was started, else what failed.
std::optional<std::string> open_with_default_app(const std::string& path);

}  // namespace host
