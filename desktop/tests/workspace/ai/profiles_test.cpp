#include "workspace/ai/agent_profiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.h"
#include "workspace/terminal/support.h"

namespace quenda::ai {
namespace {

using terminal::testing::eventually;
using terminal::testing::Harness;
using terminal::testing::RecordingChannel;
using terminal::testing::show_key;
using testing::Home;
namespace fs = std::filesystem;

// A window of 10080 minutes, which is 7 × 24 × 60 or one week, with no reset time.
UsageWindow window(const char* id, double used) { return {id, "Semana", used, 10080, std::nullopt}; }

TEST(AgentProfileList, codex_login_is_not_shown_as_needing_login) {
  Home home;
  home.add(".claude/projects/");
  home.add(".claude-work/sessions/");
  home.add(".claude-work/.credentials.json");
  home.add(".codex/auth.json", R"({"tokens": {"account_id": "acc"}})");
  home.add(".codex-cliente/config.toml", "");

  // Two usage entries name the same profile. The list takes the windows of the first, so seven_day
  // shows up below and later does not.
  std::vector<AgentUsage> usage(2);
  usage[0].profile = "claude-work";
  usage[0].windows = {window("seven_day", 40)};
  usage[1].profile = "claude-work";
  usage[1].windows = {window("later", 1)};
  // The first value is the Claude choice and the second the Codex one. The empty Codex choice
  // marks no profile as active, not even the default codex.
  ActiveProfiles active{"claude-work", ""};

  host::Json list = host::Json::array();
  for (const AgentProfileInfo& profile : agent_profile_list(notch::discover_accounts(home.path()), usage, active)) {
    list.push_back(agent_profile_json(profile));
  }
  // The text comparison also fixes the order of profiles and keys: Claude before Codex, and the
  // default profile before the named one.
  EXPECT_EQ(list.dump(),
            R"([{"id":"claude","agent":"claude","label":"Claude","plan":null,"isDefault":true,"active":false,"needsLogin":true,"windows":[]},)"
            R"({"id":"claude-work","agent":"claude","label":"work","plan":null,"isDefault":false,"active":true,"needsLogin":false,"windows":[{"id":"seven_day","label":"Semana","usedPercent":40.0,"windowMinutes":10080,"resetsAtMs":null}]},)"
            R"({"id":"codex","agent":"codex","label":"Codex","plan":null,"isDefault":true,"active":false,"needsLogin":false,"windows":[]},)"
            R"({"id":"codex-cliente","agent":"codex","label":"cliente","plan":null,"isDefault":false,"active":false,"needsLogin":true,"windows":[]}])");
  // Profiles come from the accounts found on disk. Usage and an active choice add no entry by
  // themselves.
  EXPECT_TRUE(agent_profile_list({}, usage, active).empty());
}

mode_t mode_of(const fs::path& path) {
  // lstat reports on the path itself and does not follow a link. The struct starts zeroed, so a
  // path that cannot be read gives mode 0. The mask drops the file type and keeps the permission
  // bits.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(CreateAgentProfile, refuses_bad_names_and_taken_folders) {
  Home home;
  home.add(".claude-work", "a file");
  // The link points at nothing, so a check that follows links would find the name free. It must
  // still count as taken.
  fs::create_symlink(home.path() / "nowhere", home.path() / ".codex-dangling");
  // The rows run in order on one home: the first creates .codex-cliente, and the last codex row
  // expects to find it there. A name of 32 letters passes and one of 33 does not. Capitals, a
  // leading dash and a path are refused, and the agent name must match exactly.
  const struct {
    const char* agent;
    std::string name;
    std::string answer;
    bool ok;
  } cases[] = {
      {"codex", "cliente", "codex-cliente", true},
      {"claude", std::string(32, 'a'), "claude-" + std::string(32, 'a'), true},
      {"claude", "Work", "native.error.profileNameInvalid", false},
      {"claude", std::string(33, 'a'), "native.error.profileNameInvalid", false},
      {"claude", "-a", "native.error.profileNameInvalid", false},
      {"claude", "../x", "native.error.profileNameInvalid", false},
      {"claude", "work", "native.error.profileExists", false},
      {"codex", "dangling", "native.error.profileExists", false},
      {"codex", "cliente", "native.error.profileExists", false},
      {"Claude", "work", "native.error.agentUnknown", false},
  };
  for (const auto& c : cases) {
    terminal::Outcome<std::string> created = create_agent_profile(home.path(), c.agent, c.name, show_key);
    ASSERT_EQ(created.ok(), c.ok) << c.agent << " " << c.name;
    // The answer column holds the new id on success and the message key on refusal, so one
    // comparison covers both.
    EXPECT_EQ(created.ok() ? created.value() : created.error(), c.answer) << c.agent << " " << c.name;
  }
  // The new folder is open to its owner alone and starts empty. The refused second attempt at the
  // same name has left it so.
  EXPECT_EQ(mode_of(home.path() / ".codex-cliente"), 0700u);
  EXPECT_TRUE(fs::is_empty(home.path() / ".codex-cliente"));
  // The plain file that blocked the name is still a file after the refusal.
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".claude-work"));
}

// A folder can be selected once it shows signs of use, such as the auth.json in .codex-work. The
// empty .claude-new exists but is refused like a folder that is missing.
TEST(SelectAgentProfile, stores_the_choice_only_for_profiles_in_use) {
  Home home;
  home.add(".codex-work/auth.json");
  home.add(".claude-new/");
  home.add("config/");
  PrefsState prefs(default_preferences(), home.path() / "config/preferences.json");
  // All rows share one PrefsState, so after repeats codex-work until a row changes it. An empty id
  // clears the choice of its own agent: the claude row leaves codex-work in place and the last row
  // removes it.
  const struct {
    const char* agent;
    const char* id;
    std::string error;
    ActiveProfiles after;
  } cases[] = {
      {"codex", "codex-work", "", {"", "codex-work"}},
      {"codex", "claude-x", "native.error.profileUnknown", {"", "codex-work"}},
      {"claude", "claude-new", "native.error.profileUnknown", {"", "codex-work"}},  // created, never used
      {"claude", "claude-gone", "native.error.profileUnknown", {"", "codex-work"}},
      {"claude ", "", "native.error.agentUnknown", {"", "codex-work"}},
      {"claude", "", "", {"", "codex-work"}},
      {"codex", "", "", {"", ""}},
  };
  for (const auto& c : cases) {
    terminal::Outcome<terminal::Done> selected = select_agent_profile(prefs, home.path(), c.agent, c.id, show_key);
    EXPECT_EQ(selected.ok() ? "" : selected.error(), c.error) << c.agent << " " << c.id;
    EXPECT_EQ(prefs.snapshot().agents.active_profile, c.after) << c.agent << " " << c.id;
    // The file is loaded anew, so a choice changed in memory but not saved would fail here.
    EXPECT_EQ(load_preferences(prefs.file()).agents.active_profile, c.after) << c.agent << " " << c.id;
  }

  // A PrefsState built without a file has nowhere to save. The selection must then fail and leave
  // the choice in memory as it was.
  PrefsState unsaved;
  terminal::Outcome<terminal::Done> refused = select_agent_profile(unsaved, home.path(), "codex", "codex-work", show_key);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "sem diretorio de configuracao");
  EXPECT_EQ(unsaved.snapshot().agents.active_profile.codex, "");
}

// A bash prompt in a real terminal, with a stand-in `claude` first on its PATH that shows the
// variables it was started with.
class LaunchAgent : public ::testing::Test {
 protected:
  LaunchAgent() {
    const fs::path bin = harness.home() / "bin";
    fs::create_directories(bin);
    // The brackets make an empty variable visible as []. The temporary stream closes at the end of
    // this statement, so the script is complete before the shell can run it.
    std::ofstream(bin / "claude") << "#!/bin/sh\necho \"FAKE-CLAUDE dir=[$CLAUDE_CONFIG_DIR] profile=[$CLAUDE_PROFILE]\"\n";
    ::chmod((bin / "claude").c_str(), 0755);
    // The prefix must be set before start, because the shell gets its PATH when it is started.
    harness.prefs.path_prefix = {bin.string()};
    // Without startup files, nothing from the user's setup can change the prompt or PATH. The
    // fixed PS1 is the text the next line waits for, so no test types before bash is ready.
    info = harness.start("PS1='ready> ' exec /bin/bash --norc --noprofile -i", page);
    EXPECT_TRUE(page->wait_for_text("ready> "));
  }

  // The name of the program that leads the terminal's foreground group; empty while the shell
  // holds the terminal itself.
  std::string foreground_program(const terminal::TerminalInfo& session) {
    const auto shell = static_cast<terminal::Pid>(*session.pid);
    const std::optional<terminal::Pid> group = harness.manager().inspector().process_foreground_group(shell);
    // A process group carries the pid of its leader, so a group equal to the shell's pid means the
    // shell is in front.
    if (!group || *group == shell) return {};
    std::string name;
    // If the group leader has already gone, the file cannot be opened and name stays empty.
    std::getline(std::ifstream("/proc/" + std::to_string(*group) + "/comm"), name);
    return name;
  }

  terminal::Outcome<terminal::Done> launch(const char* agent, const char* profile) {
    return launch_agent(harness.manager(), harness.home(), info.id, agent, profile, show_key);
  }

  Harness harness;
  // The channel is built before the constructor body runs, which hands it to harness.start.
  std::shared_ptr<RecordingChannel> page = std::make_shared<RecordingChannel>();
  terminal::TerminalInfo info;
};

TEST_F(LaunchAgent, types_the_start_line_with_the_profile_variables) {
  fs::create_directories(harness.home() / ".claude-work");  // just created, still empty
  ASSERT_TRUE(launch("claude", "claude-work").ok());
  const std::string folder = (harness.home() / ".claude-work").string();
  // The profile variable holds the id without its claude- prefix.
  EXPECT_TRUE(page->wait_for_text("FAKE-CLAUDE dir=[" + folder + "] profile=[work]"));

  fs::create_directories(harness.home() / ".claude");
  ASSERT_TRUE(eventually([&] { return shell_is_idle(harness.manager(), info); }));
  ASSERT_TRUE(launch("claude", "claude").ok());
  // The default profile runs with both variables empty, so the values of the first launch did not
  // stay behind in the shell.
  EXPECT_TRUE(page->wait_for_text("FAKE-CLAUDE dir=[] profile=[]"));
}

TEST_F(LaunchAgent, refuses_unknown_agents_and_profiles_before_typing) {
  fs::create_directories(harness.home() / ".codex-work");
  // The folder .codex-work exists, yet claude cannot use it, because the id belongs to the other
  // agent.
  const struct {
    const char* agent;
    const char* profile;
    const char* error;
  } cases[] = {
      {"Claude", "claude", "native.error.agentUnknown"},
      {"claude", "codex-work", "native.error.profileUnknown"},
      {"claude", "claude", "native.error.profileUnknown"},  // no ~/.claude
      {"claude", "claude-Work", "native.error.profileUnknown"},
  };
  for (const auto& c : cases) {
    terminal::Outcome<terminal::Done> launched = launch(c.agent, c.profile);
    ASSERT_FALSE(launched.ok()) << c.agent << " " << c.profile;
    EXPECT_EQ(launched.error(), c.error) << c.agent << " " << c.profile;
  }
  // No terminal has this id, so a valid agent and profile still end in an ended session.
  EXPECT_EQ(launch_agent(harness.manager(), harness.home(), info.id + 100, "codex", "codex-work", show_key).error(),
            "native.error.sessionEnded");
  EXPECT_EQ(page->bytes().find("FAKE-CLAUDE"), std::string::npos);
}

TEST_F(LaunchAgent, busy_terminal_gets_nothing_typed) {
  fs::create_directories(harness.home() / ".claude");
  // The carriage return stands for the Enter key.
  ASSERT_TRUE(harness.manager().write_input(info.id, "sleep 30\r", false).ok());
  ASSERT_TRUE(eventually([&] { return !shell_is_idle(harness.manager(), info); }));
  // The shell hands the terminal to the job before the job runs the program: an interrupt in
  // between reaches the shell's own copy, which lets it pass, and sleep then runs its 30 s. The
  // interrupt below waits for sleep itself.
  ASSERT_TRUE(eventually([&] { return foreground_program(info) == "sleep"; }));

  terminal::Outcome<terminal::Done> launched = launch("claude", "claude");
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "native.error.shellBusy");

  // Once the program is gone the prompt is idle again, and nothing was queued for it meanwhile.
  ASSERT_TRUE(harness.manager().write_input(info.id, "\x03", false).ok());
  ASSERT_TRUE(eventually([&] { return shell_is_idle(harness.manager(), info); }));
  // The terminal also echoes the typed line, but that holds $((1+1)). The text done-2 can
  // therefore only come from the command having run.
  ASSERT_TRUE(harness.manager().write_input(info.id, "echo done-$((1+1))\r", false).ok());
  EXPECT_TRUE(page->wait_for_text("done-2"));
  // Input left over from the refused launch would have run before the echo, so its output would be
  // in the recorded bytes by now.
  EXPECT_EQ(page->bytes().find("FAKE-CLAUDE"), std::string::npos);
}

}  // namespace
}  // namespace quenda::ai
