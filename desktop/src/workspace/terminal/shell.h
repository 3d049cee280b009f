// Which shell a terminal runs, in which folder and with which environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ipc.h"
#include "prefs/prefs.h"
#include "workspace/terminal/pty.h"

namespace quenda::terminal {

// The preferences a terminal is started with, copied out of the preferences record at the moment
// of the start.
struct TerminalPrefs {
  std::optional<std::string> shell;      // terminal.shell: program of new terminals
  std::vector<std::string> args;         // terminal.args: its arguments; empty means the defaults
  std::optional<std::string> lang;       // terminal.lang: LANG of terminals
  std::vector<std::string> path_prefix;  // terminal.pathPrefix: folders put in front of PATH
  std::string claude_profile;            // agents.activeProfile.claude; empty: none chosen
  std::string codex_profile;             // agents.activeProfile.codex; empty: none chosen
};

// The terminal's part of the preferences record.
TerminalPrefs terminal_prefs_of(const Preferences& prefs);

// The syntax family of a shell.
enum class ShellFlavor { Posix, Powershell, Cmd };

std::string_view flavor_word(ShellFlavor flavor) noexcept;  // "posix", "powershell", "cmd"
ShellFlavor shell_flavor_of(std::string_view path);

struct ShellInfo {
  std::string path;
  std::vector<std::string> args;
  ShellFlavor flavor = ShellFlavor::Posix;
};

// {path, args, flavor}, in that order.
host::Json shell_info_json(const ShellInfo& shell);

// The preference, else SHELL, else the account's login shell, else /bin/bash; the preference's
// arguments, else the shell's usual ones.
ShellInfo resolve_default_shell(const TerminalPrefs& prefs);

// The shell a new terminal starts with, checked against what can be run: the resolved one when it
// can, else the first of SHELL, the login shell, /bin/bash and /bin/sh that can, with that shell's
// usual arguments. `missing` names the shells tried and not found, in order; `shell` is none when
// no candidate can run. `path` is the PATH the terminal gets, for shells named without a folder.
struct ShellChoice {
  std::optional<ShellInfo> shell;
  std::vector<std::string> missing;
};
ShellChoice choose_runnable_shell(const TerminalPrefs& prefs, const std::string& path);

// The shells as a message names them: "zsh, /usr/bin/fish".
std::string shell_list_text(const std::vector<std::string>& shells);

// A line the program writes into a terminal before the shell's first output: dim, then a new line.
std::string notice_line(std::string_view text);

// An absolute existing folder named by `cwd`, or, when `cwd` is blank, the home folder or else the
// folder the AppImage was started from (OWD).
std::optional<std::filesystem::path> resolve_working_folder(std::string_view cwd,
                                                            const std::filesystem::path& home);

// The prefixes (or, without any, the usual tool folders that exist) in front of the program's own
// PATH. "~" stands for `home`. A prefix that holds ":" or a NUL byte cannot be one PATH entry and
// is left out on its own.
std::string child_path_value(const std::vector<std::string>& prefixes,
                             const std::filesystem::path& home);

// The preference, else the system locale as a POSIX locale name with UTF-8 ("pt_BR.UTF-8"),
// else C.UTF-8.
std::string terminal_lang_value(const TerminalPrefs& prefs);

enum class Purpose { Session, Probe };

// The command for the terminal: the shell in `folder`, with the environment for the page's
// terminal emulator, PATH and LANG; for a session also without the agent variables this program
// inherited and with the active agent profiles' variables; never with the AppImage runtime's.
PtyCommand build_terminal_command(Purpose purpose, const TerminalPrefs& prefs,
                                  const ShellInfo& shell, const std::filesystem::path& folder,
                                  const std::filesystem::path& home);

}  // namespace quenda::terminal
