// Everything the desktop program is built from, compiled in: identity, the main window, the page
// store with its policy, the plug-in grants, the updater's settings and the window icon.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/pages.h"
#include "host/config.h"

namespace quenda::appconfig {

inline constexpr std::string_view main_window_label = "main";

struct PackageInfo {
  std::string name;                  // "quenda-desktop"
  std::string description;           // one line for package managers
  std::vector<std::string> authors;
};

struct ApplicationContext {
  // Identity, the window "main", the page store and its policy, the grants, the updater's
  // settings (under "updater") and the default window icon.
  host::Config config;
  PackageInfo package;
  // The tunnel program, installed beside the running program.
  std::filesystem::path tunnel_program;
};

// The context over `pages`, which must outlive it: the host serves the page from them and injects
// their host script. Throws std::runtime_error only when the running program cannot be located.
ApplicationContext build_application_context(const EmbeddedPages& pages);

// The context over the page store linked into the program. Throws std::runtime_error with the
// reason when that store is unusable: a damaged table, a script without its hash, or no page for
// the main window.
ApplicationContext generated_context();

}  // namespace quenda::appconfig
