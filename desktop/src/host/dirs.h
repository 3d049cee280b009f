// The application's folders under the XDG base folders, named after its identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace host {

struct AppDirs {
  std::optional<std::filesystem::path> config;    // $XDG_CONFIG_HOME/<id>
  std::optional<std::filesystem::path> data;      // $XDG_DATA_HOME/<id>
  std::optional<std::filesystem::path> cache;     // $XDG_CACHE_HOME/<id>
  std::optional<std::filesystem::path> logs;      // <data>/logs
  std::optional<std::filesystem::path> home;      // $HOME, else the password database
  std::filesystem::path temp;                     // $TMPDIR, else /tmp
  std::optional<std::filesystem::path> resources; // the folder of the running program

  // Resolves the folders from the environment at the moment of the call; nothing is created.
  static AppDirs resolve(std::string_view identifier);
};

}  // namespace host
