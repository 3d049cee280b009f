/*
 * Checks how a terminal's shell, working folder, PATH, language and profile variables are picked
 * from preferences, inherited variables and what exists on disk. Most tests walk a table of cases:
 * each row sets up its inputs, calls the function under test and compares the result with the
 * row's expected values. The inputs that come from the process environment are changed through
 * Variables, which puts the old values back at the end of its scope, so one row doesn't leak into
 * the next. Those changes affect the whole process, so the tests rely on running one after
 * another. Files and home folders come from TempFolder, and the commands built here are only
 * inspected, not started.
 */
#include "workspace/terminal/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "support.h"
#include "workspace/terminal/profiles.h"

namespace quenda::terminal {
namespace {

using testing::TempFolder;

// Sets or unsets process variables for the life of the object.
class Variables {
 public:
  Variables(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) {
      // The old value is copied into saved_ before set runs, because the pointer from getenv may
      // no longer be valid once the variable changes.
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~Variables() {
    // Restoring backwards matters when a name is listed twice. Its second entry saved the value
    // set by the first, so the first entry must be put back last to end with the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  // A copy would restore the same variables a second time, possibly over values set since.
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    // No value removes the variable, which is not the same as setting it to an empty string; a
    // variable that was absent before becomes absent again.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

EnvMap environment_of(const PtyCommand& command) { return command.command.environment(); }

TEST(ShellChoice, preference_then_shell_variable_then_login_shell) {
  struct Case {
    const char* what;
    std::optional<std::string> preference;
    std::vector<std::string> preference_args;
    std::optional<std::string> shell_variable;
    std::string path;
    std::optional<std::vector<std::string>> args;  // none: whatever the login shell's are
  };
  // The expected result when SHELL is blank too; /bin/bash stands in when the login shell can't be
  // determined.
  std::string login = login_shell().value_or("/bin/bash");
  // In the args column an explicit empty vector means "expect no arguments". A bare {} there would
  // make the optional empty and skip the check. The paths needn't exist on the test machine, since
  // resolve_default_shell is expected to return even C:\Windows\cmd.exe as given.
  const Case cases[] = {
      {"SHELL zsh", {}, {}, "/usr/bin/zsh", "/usr/bin/zsh", {{"-l"}}},
      {"PowerShell in any case", {}, {}, "/opt/tools/PWSH.EXE", "/opt/tools/PWSH.EXE",
       {{"-NoLogo"}}},
      {"unknown shell has no arguments", {}, {}, "/usr/bin/elvish", "/usr/bin/elvish",
       std::vector<std::string>{}},
      {"cmd", {}, {}, "C:\\Windows\\cmd.exe", "C:\\Windows\\cmd.exe", std::vector<std::string>{}},
      {"preference trimmed, its arguments replace the defaults", " /bin/fish ", {"--private"},
       "/usr/bin/zsh", "/bin/fish", {{"--private"}}},
      {"blank preference falls back to SHELL", "   ", {}, "/bin/dash", "/bin/dash", {{"-l"}}},
      {"blank SHELL falls back to the login shell", {}, {}, "  ", login, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variables shell{{"SHELL", c.shell_variable}};
    TerminalPrefs prefs;
    prefs.shell = c.preference;
    prefs.args = c.preference_args;
    ShellInfo info = resolve_default_shell(prefs);
    EXPECT_EQ(info.path, c.path);
    if (c.args) {
      EXPECT_EQ(info.args, *c.args);
    }
    // This only ties the flavor to the chosen path; flavor_by_base_name checks the actual values.
    EXPECT_EQ(info.flavor, shell_flavor_of(c.path));
  }
}

// A shell that cannot be run gives way to SHELL, the login shell, /bin/bash, then /bin/sh, with its
// own usual arguments; what was tried and missed is named in order, each once.
TEST(ShellChoice, missing_shell_opens_no_terminal_instead_of_the_next_one) {
  TempFolder bin;
  const auto tool = bin.path() / "meushell";
  std::ofstream(tool) << "#!/bin/sh\n";
  // The owner's execute bit is what makes this file count as a shell. The next file is created
  // without one, so it exists but can't be run.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const auto plain = bin.path() / "nao-executavel";
  std::ofstream(plain) << "";
  // The last two rows expect this shell, so it has to be runnable on the machine running the
  // tests.
  const std::string login = login_shell().value_or("/bin/bash");
  struct Case {
    const char* what;
    std::optional<std::string> preference;
    std::optional<std::string> shell_variable;
    std::string chosen;
    std::vector<std::string> missing;
  };
  // In the last row there is no preference, so SHELL is already the first choice as well as the
  // first fallback, yet it must be listed once.
  const Case cases[] = {
      {"found on the terminal's PATH", "meushell", "/bin/sh", tool.string(), {}},
      {"preference gone, SHELL there", "zsh-que-falta", "/bin/sh", "/bin/sh", {"zsh-que-falta"}},
      {"a file that cannot run is missing too", plain.string(), "/bin/sh", "/bin/sh", {plain.string()}},
      {"preference and SHELL gone", "zsh-que-falta", "/opt/ausente/zsh", login, {"zsh-que-falta", "/opt/ausente/zsh"}},
      {"the same missing shell is named once", {}, "/opt/ausente/zsh", login, {"/opt/ausente/zsh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variables shell{{"SHELL", c.shell_variable}};
    TerminalPrefs prefs;
    prefs.shell = c.preference;
    // A marker that none of the fallback shells would have as a usual argument, so the checks
    // below can tell whether the configured arguments were carried over.
    prefs.args = {"--so-para-o-configurado"};
    // The search path is passed in and the process's own PATH stays as it is, so "meushell" can be
    // found only through this argument.
    const ShellChoice choice = choose_runnable_shell(prefs, bin.path().string() + ":/usr/bin:/bin");
    // Stops the test here when no shell was found, since the lines below dereference it.
    ASSERT_TRUE(choice.shell);
    // A shell named without a folder runs as it was named; PATH finds it when it starts.
    EXPECT_EQ(choice.shell->path == "meushell" ? tool.string() : choice.shell->path, c.chosen);
    EXPECT_EQ(choice.missing, c.missing);
    // Configured arguments belong to the configured shell. With "zsh-que-falta" replaced by
    // /bin/sh, passing them on could hand the new shell options it doesn't know.
    if (c.missing.empty()) {
      EXPECT_EQ(choice.shell->args, prefs.args);
    } else {
      EXPECT_NE(choice.shell->args, prefs.args);
    }
  }
  EXPECT_EQ(shell_list_text({"zsh", "/opt/fish"}), "zsh, /opt/fish");
  // The text is wrapped in the terminal codes for dim and reset, and ends with a carriage return
  // as well as a line feed so that the next output starts at the left edge.
  EXPECT_EQ(notice_line("Shell"), "\x1b[2mShell\x1b[0m\r\n");
}

TEST(ShellChoice, flavor_by_base_name) {
  EXPECT_EQ(shell_flavor_of("/opt/tools/PWSH.EXE"), ShellFlavor::Powershell);
  EXPECT_EQ(shell_flavor_of("powershell"), ShellFlavor::Powershell);
  // A backslash separates folders here too, whatever the platform, and case is ignored.
  EXPECT_EQ(shell_flavor_of("C:\\Windows\\CMD.exe"), ShellFlavor::Cmd);
  // The whole base name must match; starting with "cmd" is not enough.
  EXPECT_EQ(shell_flavor_of("/usr/bin/cmdx"), ShellFlavor::Posix);
}

TEST(ShellChoice, shell_info_json_keeps_member_order) {
  ShellInfo info{"/bin/bash", {"-l"}, ShellFlavor::Posix};
  // Comparing the dumped text rather than parsed values makes the member order part of the check.
  EXPECT_EQ(shell_info_json(info).dump(), R"({"path":"/bin/bash","args":["-l"],"flavor":"posix"})");
}

TEST(WorkingFolder, only_absolute_existing_folders_or_home_when_blank) {
  TempFolder home;
  TempFolder other;
  std::ofstream(other.path() / "file") << "x";
  struct Case {
    std::string cwd;
    std::optional<std::filesystem::path> folder;
  };
  // Only a wholly blank value means home. Otherwise the text is not trimmed: a leading space
  // before an absolute path makes it no longer absolute, so it is refused instead of being
  // replaced by home.
  const Case cases[] = {
      {"", home.path()},
      {"   ", home.path()},
      {other.path().string(), other.path()},
      {" " + other.path().string(), std::nullopt},
      {"relative/folder", std::nullopt},
      {(other.path() / "missing").string(), std::nullopt},
      {(other.path() / "file").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cwd '" + c.cwd + "'");
    EXPECT_EQ(resolve_working_folder(c.cwd, home.path()), c.folder);
  }
  // With a blank folder and a home that doesn't exist, OWD is the next choice.
  Variables owd{{"OWD", other.path().string()}};
  EXPECT_EQ(resolve_working_folder("", "/no/such/home"), other.path());
}

TEST(TerminalPath, prefix_with_colon_drops_only_that_entry) {
  TempFolder home;
  std::filesystem::create_directories(home.path() / ".local/bin");
  // The empty entry between the two colons must come through unchanged in each result below.
  Variables path{{"PATH", "/usr/bin::/bin"}};
  const std::string h = home.path().string();
  struct Case {
    std::vector<std::string> prefixes;
    std::string value;
  };
  // A colon would split one prefix into two PATH entries, so "/opt/a:b" is dropped while "/opt/y"
  // stays. The explicit length 7 keeps the zero byte inside the string; without it the text would
  // end at "/opt/". The .local/bin folder exists but is absent from these results, because given
  // prefixes replace the usual folders.
  const Case cases[] = {
      {{"~", "~/bin", "/opt/x"}, h + ":" + h + "/bin:/opt/x:/usr/bin::/bin"},
      {{"/opt/a:b", "/opt/y"}, "/opt/y:/usr/bin::/bin"},
      {{std::string("/opt/\0z", 7), "~\\tools"}, h + "/tools:/usr/bin::/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(child_path_value(c.prefixes, home.path()), c.value);
  }
  // Without prefixes only the usual folders that exist come first.
  std::string value = child_path_value({}, home.path());
  EXPECT_TRUE(value.starts_with(h + "/.local/bin:")) << value;
  EXPECT_TRUE(value.ends_with(":/usr/bin::/bin")) << value;
  // PATH was replaced above, so this text could only come from the function's own list of usual
  // folders.
  EXPECT_EQ(value.find("/home/linuxbrew"), std::string::npos);
}

TEST(TerminalLang, session_keeps_a_real_inherited_lang_the_probe_never_does) {
  TempFolder home;
  ShellInfo shell{"/bin/sh", {}, ShellFlavor::Posix};
  struct Case {
    std::optional<std::string> inherited;
    std::optional<std::string> system;  // LC_ALL, standing for the system locale
    std::optional<std::string> preference;
    std::string session;
    std::string probe;
  };
  // "C" and "POSIX" don't count as a real language, so the session looks further, as the probe
  // does. In the first row the session keeps the inherited en_US.UTF-8 while the probe takes the
  // preference pt_BR.UTF-8. A locale without an encoding gains one, so "pt_BR" becomes
  // "pt_BR.UTF-8", and with nothing usable the result is C.UTF-8.
  const Case cases[] = {
      {"en_US.UTF-8", {}, "pt_BR.UTF-8", "en_US.UTF-8", "pt_BR.UTF-8"},
      {"C", "en_US.UTF-8", {}, "en_US.UTF-8", "en_US.UTF-8"},
      {"C", {}, {}, "C.UTF-8", "C.UTF-8"},
      {"POSIX", "pt_BR", {}, "pt_BR.UTF-8", "pt_BR.UTF-8"},
      {{}, {}, "  de_DE.UTF-8 ", "de_DE.UTF-8", "de_DE.UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    // LANGUAGE and LC_MESSAGES are cleared as well, so the locale of the machine running the tests
    // can't influence a row.
    Variables locale{{"LANGUAGE", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                     {"LC_ALL", c.system}, {"LANG", c.inherited}};
    TerminalPrefs prefs;
    prefs.lang = c.preference;
    EXPECT_EQ(environment_of(build_terminal_command(Purpose::Session, prefs, shell, home.path(),
                                                    home.path()))["LANG"],
              c.session);
    EXPECT_EQ(environment_of(build_terminal_command(Purpose::Probe, prefs, shell, home.path(),
                                                    home.path()))["LANG"],
              c.probe);
  }
}

TEST(TerminalEnvironment, inherited_agent_variables_stay_out_of_sessions_only) {
  TempFolder home;
  Variables agents{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                   {"CODEX_SANDBOX", "seatbelt"}, {"CLAUDE_CONFIG_DIR", "/elsewhere"},
                   {"CLAUDE_UNRELATED", "kept"}};
  ShellInfo shell{"/bin/sh", {}, ShellFlavor::Posix};
  EnvMap session = environment_of(
      build_terminal_command(Purpose::Session, {}, shell, home.path(), home.path()));
  for (const char* name : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX",
                           "CLAUDE_CONFIG_DIR"}) {
    EXPECT_FALSE(session.contains(name)) << name;
  }
  // Removal goes by particular names and not by the CLAUDE prefix, so an unrelated variable
  // survives.
  EXPECT_EQ(session["CLAUDE_UNRELATED"], "kept");
  EnvMap probe =
      environment_of(build_terminal_command(Purpose::Probe, {}, shell, home.path(), home.path()));
  EXPECT_EQ(probe["CLAUDECODE"], "1");
  EXPECT_EQ(probe["CODEX_SANDBOX"], "seatbelt");
}

TEST(TerminalEnvironment, active_profile_variables_only_for_folders_in_use) {
  TempFolder home;
  // Having a "projects" folder is what separates this profile from .claude-empty, which exists but
  // isn't in use.
  std::filesystem::create_directories(home.path() / ".claude-work/projects");
  std::filesystem::create_directories(home.path() / ".claude-empty");
  std::filesystem::create_directories(home.path() / ".codex");
  std::ofstream(home.path() / ".codex/auth.json") << "{}";
  // Gives the last row something to remove: the default "codex" profile must leave CODEX_HOME
  // unset, not pass on the inherited value.
  Variables inherited{{"CODEX_HOME", "/inherited"}};
  ShellInfo shell{"/bin/sh", {}, ShellFlavor::Posix};
  struct Case {
    std::string claude, codex;
    std::map<std::string, std::optional<std::string>> expected;
  };
  // "claude-Bad" is refused for its capital letter, so no folder is set for it.
  const Case cases[] = {
      {"claude-work", "",
       {{"CLAUDE_CONFIG_DIR", (home.path() / ".claude-work").string()}, {"CLAUDE_PROFILE", "work"}}},
      {"claude-empty", "", {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"CLAUDE_PROFILE", std::nullopt}}},
      {"claude-Bad", "codex", {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt},
                               {"CODEX_PROFILE", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claude + " " + c.codex);
    TerminalPrefs prefs;
    prefs.claude_profile = c.claude;
    prefs.codex_profile = c.codex;
    EnvMap env = environment_of(
        build_terminal_command(Purpose::Session, prefs, shell, home.path(), home.path()));
    for (const auto& [name, value] : c.expected) {
      // No value means the variable must be absent altogether, not merely empty.
      if (value) {
        EXPECT_EQ(env[name], *value) << name;
      } else {
        EXPECT_FALSE(env.contains(name)) << name;
      }
    }
  }
}

TEST(AgentProfiles, ids_names_and_folders) {
  EXPECT_EQ(notch::agent_of("claude"), Agent::Claude);
  EXPECT_EQ(notch::agent_of("codex"), Agent::Codex);
  EXPECT_EQ(notch::agent_of("Claude"), std::nullopt);
  EXPECT_EQ(notch::agent_of("claude "), std::nullopt);
  struct Case {
    Agent kind;
    std::string id;
    std::optional<std::optional<std::string>> name;  // none: invalid; inner none: the default
  };
  // An empty optional string fills the outer optional and means the valid default profile, while
  // nullopt leaves the outer one empty and means an invalid id. Names may have 32 characters but
  // not 33, and a hyphen may stand inside, as in "cliente-2", but not at either end. The prefix
  // must also match the agent, so "codex-work" is invalid for Claude.
  const Case cases[] = {
      {Agent::Claude, "claude", std::optional<std::string>()},
      {Agent::Claude, "claude-work", std::optional<std::string>("work")},
      {Agent::Codex, "codex-cliente-2", std::optional<std::string>("cliente-2")},
      {Agent::Claude, "claude-" + std::string(32, 'a'), std::optional<std::string>(std::string(32, 'a'))},
      {Agent::Claude, "claude-" + std::string(33, 'a'), std::nullopt},
      {Agent::Claude, "claude-", std::nullopt},
      {Agent::Claude, "claude-Work", std::nullopt},
      {Agent::Claude, "claude--work", std::nullopt},
      {Agent::Claude, "claude-work-", std::nullopt},
      {Agent::Claude, "codex-work", std::nullopt},
      {Agent::Codex, "codex-a_b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::optional<ProfileName> name = profile_name_of(c.kind, c.id);
    // The presence check must stop the test on a mismatch, because *c.name below is read only on
    // the strength of it.
    ASSERT_EQ(name.has_value(), c.name.has_value());
    if (name) {
      EXPECT_EQ(name->name, *c.name);
    }
  }
  EXPECT_EQ(profile_config_dir("/home/ana", Agent::Claude, "claude-work"),
            std::filesystem::path("/home/ana/.claude-work"));
  EXPECT_EQ(profile_config_dir("/home/ana", Agent::Codex, "codex"),
            std::filesystem::path("/home/ana/.codex"));
  // An invalid id gives no folder at all, rather than the default one.
  EXPECT_EQ(profile_config_dir("/home/ana", Agent::Codex, "codex-"), std::nullopt);
}

TEST(AgentProfiles, folder_in_use_by_its_markers) {
  TempFolder root;
  auto folder = [&](const std::string& name) { return root.path() / name; };
  std::filesystem::create_directories(folder("sessions-only/sessions"));
  std::filesystem::create_directories(folder("empty"));
  std::filesystem::create_directories(folder("dev/sqlite"));
  std::ofstream(folder("dev/sqlite/codex-dev.db")) << "";
  std::filesystem::create_directories(folder("codex-config"));
  // Being there is enough, even with no content; this marker counts for Codex but not for Claude.
  std::ofstream(folder("codex-config/config.toml")) << "";
  std::ofstream(folder("plain-file")) << "";
  struct Case {
    std::string name;
    bool claude, codex;
  };
  // A plain file and a missing path both come back as not in use.
  const Case cases[] = {
      {"sessions-only", true, true}, {"empty", false, false}, {"dev", true, true},
      {"codex-config", false, true}, {"plain-file", false, false}, {"missing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile_in_use(folder(c.name), Agent::Claude), c.claude);
    EXPECT_EQ(profile_in_use(folder(c.name), Agent::Codex), c.codex);
  }
}

}  // namespace
}  // namespace quenda::terminal
