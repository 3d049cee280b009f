/*
 * Works out the per-application folders from environment variables, with the home folder as the
 * base when an XDG variable is unusable. Each folder is settled on its own, so one can be missing
 * while others are set.
 */
#include "host/dirs.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <system_error>

namespace host {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // A relative value counts as unset, as it would otherwise depend on the working directory.
  if (value == nullptr || *value == '\0' || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> base_folder(const char* variable, const std::optional<std::filesystem::path>& home,
                                                 const char* fallback) {
  if (auto dir = absolute_env(variable)) return dir;
  // With home /home/u and fallback ".cache", this gives /home/u/.cache.
  if (home) return *home / fallback;
  return std::nullopt;
}

}  // namespace

AppDirs AppDirs::resolve(std::string_view identifier) {
  AppDirs dirs;
  dirs.home = home_folder();
  const std::string id(identifier);
  if (auto base = base_folder("XDG_CONFIG_HOME", dirs.home, ".config")) dirs.config = *base / id;
  if (auto base = base_folder("XDG_DATA_HOME", dirs.home, ".local/share")) dirs.data = *base / id;
  if (auto base = base_folder("XDG_CACHE_HOME", dirs.home, ".cache")) dirs.cache = *base / id;
  if (dirs.data) dirs.logs = *dirs.data / "logs";
  dirs.temp = absolute_env("TMPDIR").value_or("/tmp");
  std::error_code ec;
  // The error_code overload does not throw on a failed read; resources then stays empty.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.resources = exe.parent_path();
  return dirs;
}

}  // namespace host
