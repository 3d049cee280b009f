// The environment of the programs quenda-desktop starts. Run from an AppImage, the program's own
// environment carries the AppImage runtime's variables and folders, which must not reach the
// shells, git, LibreOffice, Chromium, curl or quenda-tunnel that it starts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quenda {

// One change to a child's environment. Names and values are raw bytes, not necessarily UTF-8.
struct EnvChange {
  enum class Kind { Set, Remove };
  Kind kind;
  std::string name;
  std::string value;  // empty for Remove

  bool operator==(const EnvChange&) const = default;
};

// Variable name to value, in ascending byte order of the names.
using EnvMap = std::map<std::string, std::string>;

// The process environment at the moment of the call; of two entries with one name the later wins.
EnvMap process_environment();

// The changes, in ascending name order, that take the AppImage runtime out of `environment`:
// none when neither APPDIR nor APPIMAGE is set to a non-empty value. Otherwise the runtime's own
// variables are removed, and the search-path lists, along with any variable that lists a folder
// under APPDIR, lose the entries under APPDIR and the empty ones; a list left with no entry is
// removed rather than set empty.
std::vector<EnvChange> appimage_env_changes(const EnvMap& environment);

// Applies `changes` to `environment` in order.
void apply_env_changes(EnvMap& environment, const std::vector<EnvChange>& changes);

// A child process that is not started yet.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  // The variables set or removed on this command, applied in order over the inherited
  // environment.
  std::vector<EnvChange> env;

  // Throw std::invalid_argument for a name that is empty or holds '=' or a NUL byte, or a value
  // that holds a NUL byte: such a variable cannot be handed to the child.
  ChildCommand& set_env(std::string name, std::string value);
  ChildCommand& remove_env(std::string name);

  // The environment the child gets: the process environment now, with `env` applied.
  EnvMap environment() const;
  // The same as "NAME=value" entries for execve.
  std::vector<std::string> environment_block() const;
};

// Adds to `command` the changes of appimage_env_changes for the environment it would give its
// child. Call it after setting the command's own variables and before starting it. Outside an
// AppImage the command is left exactly as it was.
void child_env(ChildCommand& command);

}  // namespace quenda
