/*
 * Checks that the status line hook is installed into Claude profiles and that the installed script
 * turns a description into a status text and a usage record. install_claude_hook writes the script
 * under .quenda and points the settings.json of the profile folders at it, leaving a backup where
 * it changes an existing file. The script tests then run that copy as its own process, with JSON
 * on standard input and folders given by environment variables. The record it writes is read back
 * as raw text, as JSON or through the desktop's own reader, so both sides of the format are held
 * together. Running these tests takes python3 and a POSIX shell.
 */
#include "workspace/ai/statusline_hook.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "lib/clock.h"
#include "support.h"
#include "workspace/ai/usage.h"

namespace quenda::ai {
namespace {

using testing::Home;
using testing::read_file;
using testing::run_script;
namespace fs = std::filesystem;

// What Claude Code hands its status line.
const std::string kDescription = R"({
  "session_id": "s-1", "cwd": "/home/ana/loja/",
  "model": {"id": "claude-opus", "display_name": "Opus"},
  "effort": {"level": " High "},
  "context_window": {"context_window_size": 200000, "current_usage": {"input_tokens": 30000, "cache_read_input_tokens": 20000}},
  "cost": {"total_cost_usd": 1.25},
  "rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": 1700000000}, "seven_day": {"utilization": "17%"}}
})";

// stat follows links, so a linked settings file reports the mode of its target.
mode_t mode_of(const fs::path& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return info.st_mode & 07777;
}

// A file written anew and renamed into place gets another inode. An unchanged number therefore
// shows that no such replacement happened.
ino_t inode_of(const fs::path& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return info.st_ino;
}

// The order of a directory listing is not fixed, so the tests use the count, or the one name when
// there is a single backup. A missing folder throws.
std::vector<std::string> backups_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("settings.json.bak-")) names.push_back(entry.path().filename());
  }
  return names;
}

// Takes the command from statusline_setting, so it includes any shell quoting that the path needs.
std::string installed_command(const Home& home) {
  return statusline_setting(home.path() / ".quenda" / "claude-statusline.py")["command"];
}

// Throws on failure because ASSERT macros cannot be used in a function that returns a value.
// GoogleTest reports the exception as a failed test.
HookInstall install(const Home& home) {
  terminal::Outcome<HookInstall> outcome = install_claude_hook(home.path());
  if (!outcome.ok()) throw std::runtime_error(outcome.error());
  return outcome.value();
}

TEST(ClaudeHook, installs_once_and_second_run_changes_nothing) {
  Home home;
  // The keys are out of order at two levels and the name has a non-ASCII letter, so the exact
  // comparison below shows how the rewrite treats both.
  home.add(".claude/settings.json", R"({"z": 1, "env": {"B": "2", "A": "1"}, "a": [3, {"y": 1, "x": 2}], "name": "Zoë"})");
  home.add(".claude-work/");
  home.add("elsewhere/projects/");
  // Neither this link to a folder nor the plain file below counts as a profile, so two profiles
  // are expected and not four.
  fs::create_symlink(home.path() / "elsewhere", home.path() / ".claude-link");
  home.add(".claude-file", "not a folder");

  HookInstall first = install(home);
  const fs::path script = home.path() / ".quenda" / "claude-statusline.py";
  EXPECT_EQ(hook_install_json(first).dump(),
            R"({"hookPath":")" + script.string() + R"(","installed":2,"kept":[],"profiles":[".claude",".claude-work"]})");
  EXPECT_EQ(read_file(script), statusline_script());
  EXPECT_TRUE(statusline_script().starts_with("#!/usr/bin/env python3\n"));
  EXPECT_EQ(mode_of(script), 0755u);

  const std::string command = installed_command(home);
  EXPECT_EQ(command, script.string());  // an ordinary home keeps the bare path
  // Keys come out sorted at every level, while the array keeps its order. The text is indented by
  // two spaces, ë is written as itself and the file ends in a newline.
  EXPECT_EQ(read_file(home.path() / ".claude/settings.json"),
            "{\n  \"a\": [\n    3,\n    {\n      \"x\": 2,\n      \"y\": 1\n    }\n  ],\n  \"env\": {\n    \"A\": \"1\",\n"
            "    \"B\": \"2\"\n  },\n  \"name\": \"Zoë\",\n  \"statusLine\": {\n    \"command\": \"" + command +
                "\",\n    \"padding\": 0,\n    \"type\": \"command\"\n  },\n  \"z\": 1\n}\n");
  // The backup holds the old bytes exactly, not a reformatted copy. .claude-work had no settings
  // file, so there was nothing to back up.
  const std::vector<std::string> backups = backups_in(home.path() / ".claude");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(home.path() / ".claude" / backups[0]),
            R"({"z": 1, "env": {"B": "2", "A": "1"}, "a": [3, {"y": 1, "x": 2}], "name": "Zoë"})");
  EXPECT_TRUE(backups_in(home.path() / ".claude-work").empty());
  EXPECT_EQ(nlohmann::json::parse(read_file(home.path() / ".claude-work/settings.json")),
            nlohmann::json({{"statusLine", {{"command", command}, {"padding", 0}, {"type", "command"}}}}));

  const ino_t settings_inode = inode_of(home.path() / ".claude/settings.json");
  const ino_t script_inode = inode_of(script);
  HookInstall second = install(home);
  // The second report is the same as the first: installed counts profiles that have the hook,
  // including those that had it already.
  EXPECT_EQ(hook_install_json(second), hook_install_json(first));
  EXPECT_EQ(inode_of(home.path() / ".claude/settings.json"), settings_inode);
  EXPECT_EQ(inode_of(script), script_inode);
  EXPECT_EQ(backups_in(home.path() / ".claude").size(), 1u);
}

TEST(ClaudeHook, foreign_or_invalid_settings_are_kept_as_they_are) {
  // The kept rows hold a foreign status line or text that is not one whole JSON object. A null
  // status line counts as absent, so that row is installed over.
  const struct {
    const char* name;
    const char* settings;
    bool kept;
  } cases[] = {
      {"another status line command", R"({"statusLine": {"type": "command", "command": "other"}})", true},
      {"a status line given as text", R"({"statusLine": "echo hi"})", true},
      {"an array", R"([1, 2])", true},
      {"not JSON", R"({"a": )", true},
      {"text after the object", R"({"a": 1} x)", true},
      {"a null status line", R"({"statusLine": null, "b": true})", false},
  };
  for (const auto& c : cases) {
    // Each row gets its own home, so no settings or backups carry over from the row before.
    Home home;
    const fs::path settings = home.add(".claude/settings.json", c.settings);
    HookInstall result = install(home);
    EXPECT_EQ(result.kept, c.kept ? std::vector<std::string>{".claude"} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(result.installed, c.kept ? 0u : 1u) << c.name;
    // One comparison covers both outcomes: the bytes must be equal for a kept file and different
    // for an installed one.
    EXPECT_EQ(read_file(settings) == c.settings, c.kept) << c.name;
    EXPECT_EQ(backups_in(settings.parent_path()).size(), c.kept ? 0u : 1u) << c.name;
  }
}

TEST(ClaudeHook, linked_settings_are_written_where_the_link_points) {
  Home home;
  const fs::path kept = home.add("dotfiles/claude.json", R"({"theme": "dark"})");
  ::chmod(kept.c_str(), 0600);
  home.add(".claude/");
  // A relative target is resolved from the folder that holds the link, here .claude, and not from
  // the working directory.
  fs::create_symlink("../dotfiles/claude.json", home.path() / ".claude/settings.json");
  // A profile whose link points at a file that does not exist yet gets it created there.
  home.add(".claude-new/");
  home.add("dotfiles/new/");
  fs::create_symlink(home.path() / "dotfiles/new/settings.json", home.path() / ".claude-new/settings.json");

  EXPECT_EQ(install(home).installed, 2u);
  // Renaming a new file over the link would have replaced it with a plain file and left the target
  // without the hook.
  EXPECT_TRUE(fs::is_symlink(home.path() / ".claude/settings.json"));
  EXPECT_EQ(nlohmann::json::parse(read_file(kept))["theme"], "dark");
  EXPECT_EQ(nlohmann::json::parse(read_file(kept))["statusLine"]["type"], "command");
  // The rewrite keeps the target's private mode, so settings closed to other users stay closed.
  EXPECT_EQ(mode_of(kept), 0600u);
  // The backup sits beside the link, in the profile folder.
  EXPECT_EQ(backups_in(home.path() / ".claude").size(), 1u);
  EXPECT_TRUE(fs::is_symlink(home.path() / ".claude-new/settings.json"));
  EXPECT_TRUE(nlohmann::json::parse(read_file(home.path() / "dotfiles/new/settings.json")).contains("statusLine"));
}

TEST(ClaudeHook, script_of_other_content_is_rewritten_and_mode_always_set) {
  Home home;
  // The home has no profile folder, so these runs deal with the script alone and the last report
  // is empty.
  const fs::path script = home.add(".quenda/claude-statusline.py", "print('old')\n");
  install(home);
  EXPECT_EQ(read_file(script), statusline_script());

  ::chmod(script.c_str(), 0644);
  const ino_t inode = inode_of(script);
  // The content is already right, so this run corrects the mode on the same file and does not
  // replace it.
  HookInstall result = install(home);
  EXPECT_EQ(mode_of(script), 0755u);
  EXPECT_EQ(inode_of(script), inode);
  EXPECT_EQ(result.installed, 0u);
  EXPECT_TRUE(result.profiles.empty());
}

TEST(ClaudeHook, unreadable_settings_fail_the_command_with_the_reason) {
  Home home;
  // The trailing slash makes settings.json a folder, which cannot be read as a file. Unlike
  // invalid content, which is kept and reported, this fails the whole installation, and the error
  // names both the file and the cause.
  home.add(".claude/settings.json/");
  terminal::Outcome<HookInstall> outcome = install_claude_hook(home.path());
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("settings.json"), std::string::npos) << outcome.error();
  EXPECT_NE(outcome.error().find("directory"), std::string::npos) << outcome.error();
}

TEST(ClaudeHook, home_with_shell_characters_is_quoted_and_still_runs) {
  // The folder name holds spaces, an apostrophe and a command substitution. Unquoted, the shell
  // would split the path or run the touch.
  Home home("quenda-ai a'b $(touch pwned) XXXXXX");
  home.add(".claude/projects/");
  install(home);
  const std::string command = installed_command(home);
  EXPECT_TRUE(command.starts_with("'")) << command;

  // Claude Code runs the command through a shell.
  const fs::path data = home.path() / "data";
  std::ofstream(home.path() / "in.json") << kDescription;
  // The command is quoted twice. std::system's shell strips the outer layer and passes the command
  // to sh -c as one word, and that inner shell then reads the quoting done by the installer.
  const std::string line = "cd / && QUENDA_APP_SUPPORT=" +
                           terminal::quote_shell_word(data.string(), terminal::ShellFlavor::Posix) +
                           " CLAUDE_CONFIG_DIR=" +
                           terminal::quote_shell_word((home.path() / ".claude").string(), terminal::ShellFlavor::Posix) +
                           " sh -c " + terminal::quote_shell_word(command, terminal::ShellFlavor::Posix) + " < " +
                           terminal::quote_shell_word((home.path() / "in.json").string(), terminal::ShellFlavor::Posix) +
                           " > /dev/null";
  EXPECT_EQ(std::system(line.c_str()), 0);
  // The record shows that the script really ran. The two checks after it look where a touch pwned
  // would have left its file: the working directory set by cd, and the home folder.
  EXPECT_TRUE(fs::exists(data / "ai-usage/claude/claude.json"));
  EXPECT_FALSE(fs::exists("/pwned"));
  EXPECT_FALSE(fs::exists(home.path() / "pwned"));
}

class StatuslineScript : public ::testing::Test {
 protected:
  StatuslineScript() {
    // No profile folder exists yet, so this writes the script and changes no settings.
    install(home);
    script = home.path() / ".quenda" / "claude-statusline.py";
  }
  // The variables for one run of the script. An empty argument leaves its variable out instead of
  // setting it to an empty text.
  std::map<std::string, std::string> env(const std::string& config_dir, const std::string& profile = "") const {
    std::map<std::string, std::string> vars{{"HOME", home.path().string()},
                                            {"QUENDA_APP_SUPPORT", (home.path() / "data").string()}};
    if (!config_dir.empty()) vars["CLAUDE_CONFIG_DIR"] = config_dir;
    if (!profile.empty()) vars["CLAUDE_PROFILE"] = profile;
    return vars;
  }
  // The script creates this folder itself when it stores a record, so its presence shows that
  // something was written.
  fs::path records() const { return home.path() / "data/ai-usage/claude"; }

  Home home;
  fs::path script;
};

TEST_F(StatuslineScript, writes_the_profile_record_and_prints_the_status_text) {
  home.add("real-work/");
  fs::create_symlink(home.path() / "real-work", home.path() / ".claude-Work");
  // No shell expands the ~ here, so the script has to do it from HOME. The spaces around the
  // profile name must be trimmed.
  testing::ScriptRun run = run_script(script, kDescription, env("~/.claude-Work", " work "));
  EXPECT_EQ(run.status, 0);
  // The context share is (30000 + 20000) / 200000 = 25%. The folder name is found despite the
  // trailing slash of cwd, the effort is trimmed and put in lower case, and the text 17% is read
  // as a number.
  EXPECT_EQ(run.output, "work · loja · Opus · high · ctx 25% · sessão 42% · semana 17%");

  // The record is named after the link, the name the profile is listed under; its folder is
  // where the link points.
  const fs::path file = records() / "claude-work.json";
  // The link is named .claude-Work, but the record name is in lower case.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(records() / "claude-work.lock"));
  const std::string text = read_file(file);
  // The comparison stops just before the first time stamp, whose value differs on every run.
  EXPECT_TRUE(text.starts_with(R"({"agent": "Claude Code", "format": 3, "profile": "claude-work", "profileName": "work", "configDir": ")" +
                               (home.path() / "real-work").string() + R"(", "plan": null, "model": "Opus", "cwd": "/home/ana/loja/", "sessionId": "s-1", "sessions": [{"sessionId": "s-1", "cwd": "/home/ana/loja/", "model": "Opus", "updatedAtMs": )"))
      << text;
  // The reset time of 1700000000 seconds becomes 1700000000000 milliseconds. The raw part keeps
  // the limits as they were given, including the percentage as text.
  EXPECT_NE(text.find(R"("windows": [{"id": "five_hour", "label": "Sessão", "usedPercent": 42.0, "windowMinutes": null, "resetsAtMs": 1700000000000}, {"id": "seven_day", "label": "Semana", "usedPercent": 17.0, "windowMinutes": null, "resetsAtMs": null}], "raw": {"five_hour": {"used_percentage": 42, "resets_at": 1700000000}, "seven_day": {"utilization": "17%"}}, "updatedAtMs": )"),
            std::string::npos)
      << text;
  EXPECT_FALSE(text.ends_with("\n"));

  // The desktop's reader takes in the same record, so a change of format on one side alone fails
  // here.
  UsageCache cache;
  std::vector<AgentUsage> usage = cache.read(home.path(), home.path() / "data", {});
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].profile, "claude-work");
  EXPECT_EQ(usage[0].profile_name, "work");
  EXPECT_FALSE(usage[0].stale);
  ASSERT_EQ(usage[0].sessions.size(), 1u);
  EXPECT_EQ(usage[0].sessions[0].effort, "high");
  EXPECT_EQ(usage[0].sessions[0].context_used_percent, 25.0);
  EXPECT_EQ(usage[0].sessions[0].context_window_size, 200000u);
  EXPECT_EQ(usage[0].sessions[0].cost_usd, 1.25);
}

TEST_F(StatuslineScript, bad_input_ends_quietly) {
  // No input, plain text, JSON that is not an object, an object cut short and bytes that are not
  // UTF-8. The script must print nothing, exit with 0 and not even create the data folder.
  for (const char* input : {"", "not json", "[1, 2]", "\"text\"", "{\"a\": ", "\xff\xfe"}) {
    testing::ScriptRun run = run_script(script, input, env(""));
    EXPECT_EQ(run.status, 0) << input;
    EXPECT_EQ(run.output, "") << input;
    EXPECT_FALSE(fs::exists(home.path() / "data")) << input;
  }
}

TEST_F(StatuslineScript, values_the_reader_would_refuse_are_left_out_of_the_record) {
  // Numbers where texts belong, negative lengths and times, and non-finite shares would make the
  // whole record unreadable to the desktop.
  const std::string description = R"({"session_id": 7, "model": {"display_name": 5}, "plan_type": 3,
    "context_window": {"context_window_size": -100, "used_percentage": "NaN"},
    "rate_limits": {"a": {"used_percent": "inf"}, "b": {"used_percent": 5, "window_minutes": -300, "resets_at": -1},
                    "c": {"used_percent": 6, "window_minutes": 300}}})";
  EXPECT_EQ(run_script(script, description, env("")).status, 0);
  std::optional<AgentUsage> usage =
      read_statusline_file(records() / "claude.json", "claude", std::nullopt, kStatuslineSource);
  ASSERT_TRUE(usage);
  // Window a is gone, because its only share is infinite. b stays without its negative length and
  // reset time.
  ASSERT_EQ(usage->windows.size(), 2u);
  // c was given last but is listed first, ahead of b, which has no length left. Its label comes
  // from the length: 300 / 60 = 5 h.
  EXPECT_EQ(usage->windows[0].id, "c");
  EXPECT_EQ(usage->windows[0].label, "5 h");
  EXPECT_EQ(usage->windows[1].id, "b");
  EXPECT_EQ(usage->windows[1].window_minutes, std::nullopt);
  EXPECT_EQ(usage->windows[1].resets_at_ms, std::nullopt);
  EXPECT_EQ(usage->plan, std::nullopt);
  // The session itself is kept, and just the fields of a wrong type or range are dropped.
  EXPECT_EQ(usage->sessions.at(0).session_id, std::nullopt);
  EXPECT_EQ(usage->sessions.at(0).context_window_size, std::nullopt);
}

TEST_F(StatuslineScript, keeps_the_twelve_newest_sessions_once_each) {
  nlohmann::json previous = {{"sessions", nlohmann::json::array()}};
  const std::uint64_t now = now_ms();
  // The sessions lie one second apart: old-0 is the newest and old-12 the oldest.
  for (int i = 0; i < 13; ++i) {
    previous["sessions"].push_back({{"sessionId", "old-" + std::to_string(i)}, {"updatedAtMs", now - 1000 * (i + 1)}});
  }
  // The same session as in kDescription, so the run must replace this entry and not add a second
  // one.
  previous["sessions"].push_back({{"sessionId", "s-1"}, {"updatedAtMs", now - 10}});
  // 90,000,000 ms is 25 hours ago.
  previous["sessions"].push_back({{"sessionId", "ancient"}, {"updatedAtMs", now - 90'000'000}});
  home.add("data/ai-usage/claude/claude.json", previous.dump());

  EXPECT_EQ(run_script(script, kDescription, env("")).status, 0);
  nlohmann::json record = nlohmann::json::parse(read_file(records() / "claude.json"));
  ASSERT_EQ(record["sessions"].size(), 12u);
  EXPECT_EQ(record["sessions"][0]["sessionId"], "s-1");
  // The stored entry had no model, so Opus shows that the new data took its place.
  EXPECT_EQ(record["sessions"][0]["model"], "Opus");
  // s-1 takes the first of the twelve places, which leaves eleven for old-0 to old-10. old-11,
  // old-12 and ancient drop out.
  for (int i = 1; i < 12; ++i) EXPECT_EQ(record["sessions"][i]["sessionId"], "old-" + std::to_string(i - 1));
}

TEST_F(StatuslineScript, two_profiles_at_once_write_two_records) {
  std::ofstream(home.path() / "in.json") << kDescription;
  // env -i clears the environment, so the script sees just the variables listed here. The paths
  // are not quoted, so this needs a home path without spaces or other shell characters.
  auto run = [&](const std::string& folder) {
    return "env -i HOME=" + home.path().string() + " QUENDA_APP_SUPPORT=" + (home.path() / "data").string() +
           " CLAUDE_CONFIG_DIR=" + (home.path() / folder).string() + " python3 " + script.string() + " < " +
           (home.path() / "in.json").string() + " > /dev/null";
  };
  // Both scripts run in the background at the same time. A plain wait returns 0 whatever they
  // returned, so the real proof is that both records parse and hold two windows.
  const std::string both = run(".claude-a") + " & " + run(".claude-b") + " & wait";
  EXPECT_EQ(std::system(both.c_str()), 0);
  EXPECT_TRUE(nlohmann::json::parse(read_file(records() / "claude-a.json"))["windows"].size() == 2);
  EXPECT_TRUE(nlohmann::json::parse(read_file(records() / "claude-b.json"))["windows"].size() == 2);
}

TEST_F(StatuslineScript, data_folder_follows_xdg_and_storage_errors_are_ignored) {
  // QUENDA_APP_SUPPORT is left out, so the script falls back to XDG_DATA_HOME and adds the
  // application's own folder below it. With no CLAUDE_CONFIG_DIR the record is that of the default
  // profile.
  std::map<std::string, std::string> vars{{"HOME", home.path().string()},
                                          {"XDG_DATA_HOME", (home.path() / "xdg").string()}};
  EXPECT_EQ(run_script(script, kDescription, vars).output.empty(), false);
  EXPECT_TRUE(fs::exists(home.path() / "xdg/br.com.halvert.quenda/ai-usage/claude/claude.json"));

  // No folder can be created below a plain file, so storing the record fails. The status text must
  // still be printed and the exit status stay 0.
  home.add("blocked", "a file where the data folder should be");
  vars = {{"HOME", home.path().string()}, {"QUENDA_APP_SUPPORT", (home.path() / "blocked").string()}};
  testing::ScriptRun run = run_script(script, kDescription, vars);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.output.ends_with("semana 17%"));
}

}  // namespace
}  // namespace quenda::ai
