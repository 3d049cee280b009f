/*
 * Turns the terminal preferences, the process environment and the account's login shell into what
 * a PTY needs to start: a program with arguments, a folder and environment changes.
 * choose_runnable_shell tests candidates against the PATH it is handed, so child_path_value has to
 * run before a shell is chosen. build_terminal_command then takes shell and folder as given and
 * tests neither again. Nothing is kept between calls: the environment is read afresh each time, so
 * a changed variable shows up in the next terminal.
 */
#include "workspace/terminal/shell.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "lib/utf8.h"
#include "workspace/terminal/profiles.h"

namespace quenda::terminal {

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

// Fixed for the page's terminal emulator.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> emulator_environment{{
    {"TERM", "xterm-256color"},
    {"COLORTERM", "truecolor"},
    {"TERM_PROGRAM", "Quenda"},
    {"TERM_PROGRAM_VERSION", "0.2.5"},
}};

// Inherited from an agent this program may itself have been started by; a new terminal must not
// look as if it ran inside that agent.
constexpr std::array<std::string_view, 7> agent_variables{
    "CLAUDE_HOME", "CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE", "CODEX_HOME",
    "CLAUDECODE",  "CLAUDE_PID",        "CLAUDE_EFFORT"};

// The result is a view into `text`, so the caller's string must outlive it; resolve_default_shell
// copies it for that reason.
std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(blanks);
  // Text of blanks alone ends here. Without this, npos would reach substr, which throws for a
  // start past the end.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool blank(std::string_view text) { return trim(text).empty(); }

// Unset and set-but-empty stay distinct: the first gives none, the second an empty string that
// callers test for themselves. The value is copied because a later change of the environment may
// invalidate getenv's pointer.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Changes A to Z alone, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Both kinds of slash separate folders, so "C:\Tools\PWSH.EXE" gives "pwsh.exe". A path that ends
// in a slash gives an empty name, which matches no known shell.
std::string base_name(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::size_t slash = slashed.rfind('/');
  return ascii_lower(slash == std::string::npos ? slashed : slashed.substr(slash + 1));
}

// The match is on the whole base name: "/usr/bin/fish" gets "-l", while cmd and unknown programs
// get no arguments, since "-l" may mean something else to them.
std::vector<std::string> default_args(std::string_view path) {
  std::string name = base_name(path);
  if (shell_flavor_of(path) == ShellFlavor::Powershell) return {"-NoLogo"};
  constexpr std::array<std::string_view, 8> login_shells{"sh",  "nu",   "zsh",  "ksh",
                                                         "bash", "fish", "dash", "tcsh"};
  if (std::find(login_shells.begin(), login_shells.end(), name) != login_shells.end()) {
    return {"-l"};
  }
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  // The overload with an error code reports a missing or unreadable path as false instead of
  // throwing.
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// A relative path is refused because it would be looked up from this program's current folder.
// Nothing is trimmed, so " /tmp" is refused as well.
bool usable_absolute_folder(std::string_view path) {
  return path.starts_with('/') && is_folder(std::filesystem::path(path));
}

// The user's language as a tag with "-" between language and region ("pt-BR"), from the first of
// LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set; none for C and POSIX.
std::optional<std::string> system_locale_tag() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = environment_value(name);
    if (!value || value->empty()) continue;
    // "pt_BR:en" is cut to "pt_BR" and becomes "pt-BR"; "de_DE.UTF-8" loses its encoding on the
    // next line and becomes "de-DE". Without a colon, find gives npos and the whole value is kept.
    std::string tag = value->substr(0, value->find(':'));  // LANGUAGE lists several
    tag = tag.substr(0, tag.find_first_of(".@"));
    // A value such as ":en" leaves nothing, and the next variable is tried.
    if (tag.empty()) continue;
    // C and POSIX end the search instead: with LANGUAGE=C, a LANG of pt_BR.UTF-8 is not looked at.
    if (tag == "C" || tag == "POSIX") return std::nullopt;
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
  }
  return std::nullopt;
}

bool is_agent_variable(std::string_view name) {
  return std::find(agent_variables.begin(), agent_variables.end(), name) !=
             agent_variables.end() ||
         name.starts_with("CLAUDE_CODE_") || name.starts_with("CODEX_");
}

// Leaves the command untouched when no profile is chosen, the id names none, or its folder is
// unknown or not in use; the terminal still starts then.
void apply_agent_profile(ChildCommand& command, Agent kind, const std::string& id,
                         const std::filesystem::path& home) {
  if (id.empty()) return;
  std::optional<ProfileName> profile = profile_name_of(kind, id);
  if (!profile) return;
  std::optional<std::filesystem::path> folder = profile_config_dir(home, kind, id);
  if (!folder || !profile_in_use(*folder, kind)) return;
  const AgentTraits& traits = traits_of(kind);
  // A profile without a name is expressed by the absence of both variables, so inherited values
  // must be taken out.
  if (!profile->name) {
    command.remove_env(std::string(traits.config_variable));
    command.remove_env(std::string(traits.profile_variable));
    return;
  }
  // The folder's own bytes: the tool opens this path, so it must not be the display form.
  command.set_env(std::string(traits.config_variable), folder->string());
  command.set_env(std::string(traits.profile_variable), *profile->name);
}

}  // namespace

TerminalPrefs terminal_prefs_of(const Preferences& prefs) {
  // Filled by position, so the order must follow the fields of TerminalPrefs. Shell and lang share
  // a type, as do the two profiles, and a swap would still compile.
  return {prefs.terminal.shell,       prefs.terminal.args,
          prefs.terminal.lang,        prefs.terminal.path_prefix,
          prefs.agents.active_profile.claude, prefs.agents.active_profile.codex};
}

std::string_view flavor_word(ShellFlavor flavor) noexcept {
  switch (flavor) {
    case ShellFlavor::Powershell: return "powershell";
    case ShellFlavor::Cmd: return "cmd";
    case ShellFlavor::Posix: break;
  }
  return "posix";
}

// Anything not recognised counts as Posix, including shells with a syntax of their own such as
// fish and nu.
ShellFlavor shell_flavor_of(std::string_view path) {
  std::string name = base_name(path);
  if (name == "cmd" || name == "cmd.exe") return ShellFlavor::Cmd;
  if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe") {
    return ShellFlavor::Powershell;
  }
  return ShellFlavor::Posix;
}

// Paths and arguments may hold bytes that are not UTF-8, which JSON text cannot carry. The
// converted path is for display and need not name the file exactly.
host::Json shell_info_json(const ShellInfo& shell) {
  host::Json args = host::Json::array();
  for (const std::string& arg : shell.args) args.push_back(lossy_utf8(arg));
  return host::Json{{"path", lossy_utf8(shell.path)},
                    {"args", std::move(args)},
                    {"flavor", flavor_word(shell.flavor)}};
}

ShellInfo resolve_default_shell(const TerminalPrefs& prefs) {
  ShellInfo shell;
  if (prefs.shell && !blank(*prefs.shell)) {
    shell.path = std::string(trim(*prefs.shell));
  } else if (std::optional<std::string> variable = environment_value("SHELL");
             variable && is_valid_utf8(*variable) && !blank(*variable)) {
    shell.path = *variable;
  } else if (std::optional<std::string> login = login_shell()) {
    shell.path = *login;
  } else {
    shell.path = "/bin/bash";
  }
  // The preference's arguments go with whichever path won: args of "-i" and no shell preference
  // run SHELL with "-i", not "-l".
  shell.args = prefs.args.empty() ? default_args(shell.path) : prefs.args;
  shell.flavor = shell_flavor_of(shell.path);
  return shell;
}

// With "fish" preferred but absent and SHELL=/bin/zsh runnable, the result is /bin/zsh with "-l"
// and `missing` holds "fish". When the loop runs out, `shell` stays empty.
ShellChoice choose_runnable_shell(const TerminalPrefs& prefs, const std::string& path) {
  const auto runnable = [&path](const std::string& program) {
    const std::optional<std::string> found = locate_program(program, path);
    std::error_code error;
    // Folders usually carry the execute bit too, so access alone would accept one; hence the test
    // for a regular file before it.
    return found && std::filesystem::is_regular_file(*found, error) && ::access(found->c_str(), X_OK) == 0;
  };
  ShellChoice choice;
  ShellInfo resolved = resolve_default_shell(prefs);
  if (runnable(resolved.path)) {
    choice.shell = std::move(resolved);
    return choice;
  }
  choice.missing.push_back(resolved.path);
  std::vector<std::string> fallbacks;
  if (std::optional<std::string> variable = environment_value("SHELL");
      variable && is_valid_utf8(*variable) && !blank(*variable)) {
    fallbacks.push_back(*variable);
  }
  if (std::optional<std::string> login = login_shell()) fallbacks.push_back(*login);
  fallbacks.insert(fallbacks.end(), {"/bin/bash", "/bin/sh"});
  for (const std::string& candidate : fallbacks) {
    // SHELL and the login shell are often the same path; this keeps a failed one from being tested
    // and listed twice. The comparison is on the text, not on the file.
    if (std::find(choice.missing.begin(), choice.missing.end(), candidate) != choice.missing.end()) continue;
    if (!runnable(candidate)) {
      choice.missing.push_back(candidate);
      continue;
    }
    // The preference's arguments are not carried over, as they were written for the shell that
    // could not run.
    choice.shell = ShellInfo{candidate, default_args(candidate), shell_flavor_of(candidate)};
    break;
  }
  return choice;
}

std::string shell_list_text(const std::vector<std::string>& shells) {
  std::string text;
  for (const std::string& shell : shells) text += (text.empty() ? "" : ", ") + lossy_utf8(shell);
  return text;
}

// Escape code 2 turns faint text on and 0 resets all attributes, so the shell's output is not
// dimmed. The carriage return takes the cursor to the first column, which a line feed alone need
// not do.
std::string notice_line(std::string_view text) { return "\x1b[2m" + std::string(text) + "\x1b[0m\r\n"; }

std::optional<std::filesystem::path> resolve_working_folder(std::string_view cwd,
                                                            const std::filesystem::path& home) {
  if (!blank(cwd)) {
    if (usable_absolute_folder(cwd)) return std::filesystem::path(cwd);
    // A folder that was asked for but cannot be used gives none, not the home folder, so the
    // caller can tell the difference.
    return std::nullopt;
  }
  if (usable_absolute_folder(home.native())) return home;
  std::optional<std::string> owd = environment_value("OWD");
  if (owd && !owd->empty() && usable_absolute_folder(*owd)) return std::filesystem::path(*owd);
  return std::nullopt;
}

// With the prefix "~/bin", home "/home/u" and an inherited PATH of "/a:/b", the result is
// "/home/u/bin:/a:/b". Earlier entries win in a lookup, so prefixes override the inherited
// folders.
std::string child_path_value(const std::vector<std::string>& prefixes,
                             const std::filesystem::path& home) {
  std::vector<std::string> entries;
  if (prefixes.empty()) {
    for (std::filesystem::path folder :
         {home / ".local/bin", std::filesystem::path("/usr/local/bin"),
          std::filesystem::path("/home/linuxbrew/.linuxbrew/bin"),
          std::filesystem::path("/snap/bin")}) {
      // Only these built-in folders are tested for existence; the user's prefixes are taken even
      // when absent.
      if (is_folder(folder)) entries.push_back(folder.native());
    }
  } else {
    for (const std::string& prefix : prefixes) {
      std::string entry;
      if (prefix == "~") {
        entry = home.native();
      } else if (prefix.starts_with("~/") || prefix.starts_with("~\\")) {
        entry = (home / prefix.substr(2)).native();
      } else {
        // Other forms stay literal, so "~other/bin" is not expanded to another account's home.
        entry = prefix;
      }
      // Such an entry would split into other entries or end the value: only it is dropped.
      if (entry.find(':') != std::string::npos || entry.find('\0') != std::string::npos) continue;
      entries.push_back(std::move(entry));
    }
  }
  if (std::optional<std::string> inherited = environment_value("PATH")) {
    std::string_view rest = *inherited;
    while (true) {
      std::size_t colon = rest.find(':');
      // Appended before the test for the last colon, so the piece after it is kept too.
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return lossy_utf8(joined);
}

std::string terminal_lang_value(const TerminalPrefs& prefs) {
  // A NUL would cut the value short in the environment, so such a preference is passed over. An
  // accepted one is only trimmed: "pt_BR" gets no encoding added.
  if (prefs.lang && !blank(*prefs.lang) && prefs.lang->find('\0') == std::string::npos) {
    return std::string(trim(*prefs.lang));
  }
  std::optional<std::string> tag = system_locale_tag();
  if (!tag) return "C.UTF-8";
  std::string name = *tag;
  std::replace(name.begin(), name.end(), '-', '_');
  if (tag->find('.') != std::string::npos) return name;
  return name + ".UTF-8";
}

PtyCommand build_terminal_command(Purpose purpose, const TerminalPrefs& prefs,
                                  const ShellInfo& shell, const std::filesystem::path& folder,
                                  const std::filesystem::path& home) {
  PtyCommand pty{ChildCommand{shell.path, shell.args, {}}, folder};
  ChildCommand& command = pty.command;
  for (const auto& [name, value] : emulator_environment) {
    command.set_env(std::string(name), std::string(value));
  }
  command.set_env("PATH", child_path_value(prefs.path_prefix, home));
  if (purpose == Purpose::Session) {
    // The names are taken from the running environment because the prefix rules match names that
    // cannot be listed beforehand. The profiles are applied after this loop, so it cannot remove
    // what they set.
    for (const auto& [name, value] : process_environment()) {
      if (is_agent_variable(name)) command.remove_env(name);
    }
    apply_agent_profile(command, Agent::Claude, prefs.claude_profile, home);
    apply_agent_profile(command, Agent::Codex, prefs.codex_profile, home);
  }
  std::optional<std::string> inherited_lang = environment_value("LANG");
  // A session that inherits LANG=pt_BR.UTF-8 keeps it. A probe, or a session whose LANG is unset,
  // empty, C, POSIX or not UTF-8, gets terminal_lang_value instead.
  bool keep_lang = purpose == Purpose::Session && inherited_lang &&
                   is_valid_utf8(*inherited_lang) && !inherited_lang->empty() &&
                   *inherited_lang != "C" && *inherited_lang != "POSIX";
  if (!keep_lang) command.set_env("LANG", terminal_lang_value(prefs));
  child_env(command);
  return pty;
}

}  // namespace quenda::terminal
