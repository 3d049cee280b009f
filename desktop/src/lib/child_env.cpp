/*
 * Builds the environment for child programs and takes the AppImage runtime's traces out of it. A
 * ChildCommand records changes instead of a finished environment; they are replayed over a fresh
 * copy of the process environment each time one is asked for. child_env computes that result,
 * derives the clean-up from it and appends the clean-up to the same list, so it has the last word.
 * Variables set on the command after that call are not cleaned.
 */
#include "lib/child_env.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

extern "C" char** environ;

namespace quenda {

namespace {

// Either one being non-empty turns the clean-up on.
constexpr std::array<std::string_view, 2> appimage_markers{"APPDIR", "APPIMAGE"};

// Set by the AppImage runtime for its own bundled libraries and interpreters.
constexpr std::array<std::string_view, 15> appimage_runtime_variables{
    "PYTHONHOME",         "PYTHONDONTWRITEBYTECODE", "GDK_BACKEND",
    "GTK_THEME",          "GTK_PATH",                "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX",    "GTK_IM_MODULE_FILE",      "GDK_PIXBUF_MODULE_FILE",
    "GIO_EXTRA_MODULES",  "GSETTINGS_SCHEMA_DIR",    "APPDIR",
    "APPIMAGE",           "ARGV0",                   "OWD"};

// These lose empty entries even when nothing in them lies under APPDIR; other variables are
// touched only if an entry does.
constexpr std::array<std::string_view, 8> search_path_lists{
    "PATH",           "LD_LIBRARY_PATH", "XDG_DATA_DIRS",          "PYTHONPATH",
    "PERLLIB",        "QT_PLUGIN_PATH",  "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The components of a path as a path library sees them: a leading "/" is one component of its
// own, repeated slashes and "." inside the path are not components (a leading "." of a relative
// path is).
std::vector<std::string_view> path_components(std::string_view path) {
  // "/opt//app/./bin" gives "/", "opt", "app", "bin", while "./bin" gives ".", "bin". The views
  // point into path, which must outlive them.
  std::vector<std::string_view> components;
  bool absolute = path.starts_with('/');
  if (absolute) components.push_back("/");
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    // Without another slash, find answers npos and min brings it down to the size; start then
    // passes the size and the loop ends.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    bool leading_dot = first && !absolute && part == ".";
    if (!part.empty() && (part != "." || leading_dot)) components.push_back(part);
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return components;
}

bool lies_under(const std::vector<std::string_view>& folder, std::string_view entry) {
  std::vector<std::string_view> components = path_components(entry);
  // Whole components are compared, so "/tmp/app2/lib" is not under "/tmp/app", though a plain text
  // prefix would match. The folder counts as under itself.
  return components.size() >= folder.size() &&
         std::equal(folder.begin(), folder.end(), components.begin());
}

std::vector<std::string_view> split_entries(std::string_view value) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = value.find(':', start);
    // Empty entries are kept: "a::b" gives three and an empty value gives one. The caller compares
    // counts to see whether anything was dropped.
    entries.push_back(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) return entries;
    start = colon + 1;
  }
}

bool set_non_empty(const EnvMap& environment, std::string_view name) {
  auto found = environment.find(std::string(name));
  return found != environment.end() && !found->second.empty();
}

void check_name(const std::string& name) {
  // The explicit length of 2 keeps the NUL in the search set; a plain literal would end before it.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
    throw std::invalid_argument("environment variable name is empty or holds '=' or NUL: \"" +
                                name + "\"");
  }
}

}  // namespace

EnvMap process_environment() {
  EnvMap environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // A name is never empty, so an '=' in front is part of the name; an entry with no other
    // '=' is malformed and cannot be passed on.
    std::size_t equals = text.find('=', 1);
    if (text.empty() || equals == std::string_view::npos) continue;
    environment.insert_or_assign(std::string(text.substr(0, equals)),
                                 std::string(text.substr(equals + 1)));
  }
  return environment;
}

std::vector<EnvChange> appimage_env_changes(const EnvMap& environment) {
  std::vector<EnvChange> changes;
  if (std::none_of(appimage_markers.begin(), appimage_markers.end(),
                   [&](std::string_view marker) { return set_non_empty(environment, marker); })) {
    return changes;
  }

  // The root folder would put every absolute path under the AppImage; it counts as no folder.
  std::vector<std::string_view> appdir;
  if (auto found = environment.find("APPDIR"); found != environment.end()) {
    appdir = path_components(found->second);
    // Empty components switch the folder test off, but the runtime variables and empty list
    // entries are still removed.
    if (appdir.size() == 1 && appdir.front() == "/") appdir.clear();
  }
  auto under_appdir = [&](std::string_view entry) {
    return !appdir.empty() && lies_under(appdir, entry);
  };

  // The map is walked in name order, which gives the changes their ascending order.
  for (const auto& [name, value] : environment) {
    if (listed(appimage_runtime_variables, name)) {
      changes.push_back({EnvChange::Kind::Remove, name, {}});
      continue;
    }
    std::vector<std::string_view> entries = split_entries(value);
    // With APPDIR=/tmp/app, XDG_DATA_DIRS=/tmp/app/share:/usr/share becomes /usr/share, and a
    // variable holding only /tmp/app/x is removed.
    bool cleaned = listed(search_path_lists, name) ||
                   std::any_of(entries.begin(), entries.end(), under_appdir);
    if (!cleaned) continue;
    std::vector<std::string_view> kept;
    for (std::string_view entry : entries) {
      // An empty PATH entry would mean the current folder to the program that searches it.
      if (!entry.empty() && !under_appdir(entry)) kept.push_back(entry);
    }
    if (kept.empty()) {
      changes.push_back({EnvChange::Kind::Remove, name, {}});
    } else if (kept.size() != entries.size()) {
      std::string joined;
      for (std::string_view entry : kept) {
        // Kept entries are never empty, so an empty joined can only mean the first one.
        if (!joined.empty()) joined += ':';
        joined += entry;
      }
      changes.push_back({EnvChange::Kind::Set, name, std::move(joined)});
    }
  }
  return changes;
}

void apply_env_changes(EnvMap& environment, const std::vector<EnvChange>& changes) {
  for (const EnvChange& change : changes) {
    if (change.kind == EnvChange::Kind::Set) {
      environment.insert_or_assign(change.name, change.value);
    } else {
      environment.erase(change.name);
    }
  }
}

ChildCommand& ChildCommand::set_env(std::string name, std::string value) {
  // Checked before anything is stored, so a throw leaves the command unchanged.
  check_name(name);
  if (value.find('\0') != std::string::npos) {
    throw std::invalid_argument("value of environment variable " + name + " holds NUL");
  }
  env.push_back({EnvChange::Kind::Set, std::move(name), std::move(value)});
  return *this;
}

ChildCommand& ChildCommand::remove_env(std::string name) {
  check_name(name);
  env.push_back({EnvChange::Kind::Remove, std::move(name), {}});
  return *this;
}

EnvMap ChildCommand::environment() const {
  EnvMap environment = process_environment();
  // Later changes win: setting a name and then removing it leaves it out.
  apply_env_changes(environment, env);
  return environment;
}

std::vector<std::string> ChildCommand::environment_block() const {
  std::vector<std::string> block;
  for (const auto& [name, value] : environment()) block.push_back(name + "=" + value);
  return block;
}

void child_env(ChildCommand& command) {
  // Working from the command's own result also cleans values given through set_env. A second call
  // adds nothing, since the first removed both markers.
  std::vector<EnvChange> changes = appimage_env_changes(command.environment());
  command.env.insert(command.env.end(), std::make_move_iterator(changes.begin()),
                     std::make_move_iterator(changes.end()));
}

}  // namespace quenda
