// Agents among real processes: naming, configuration folders, and the sessions the fake Claude
// Code and Codex programs announce in their files under a temporary home folder.
#include "workspace/terminal/agents.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_agents.h"
#include "process_support.h"
#include "support.h"

namespace quenda::terminal {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::kClaudeSession;
using testing::kCodexSession;
using testing::RunningProcess;
using testing::TempFolder;

// `process_agent_name` works on the process details alone, so these cases need no running process.
TEST(AgentNames, processes_are_named_by_executable_argument_or_interpreted_script) {
  struct Case {
    const char* name;
    ProcessDetails details;
    std::optional<std::string_view> expected;
  };
  // An argument 0 with backslashes, capitals and `.EXE` is reduced to `claude-code` before it is
  // compared. Later arguments count only when the program is a known interpreter or runner: `vim
  // claude.md` and `sh /bin/claude` name no agent. Options before the script are skipped, but the
  // search is bounded, so a name in the fifth argument after `node` is not found.
  const Case cases[] = {
      {"native executable", {"/usr/local/bin/claude", {"claude"}, {}}, kClaudeCode},
      {"argument 0 with an extension", {"", {"C:\\tools\\Claude-Code.EXE"}, {}}, kClaudeCode},
      {"node running a package folder", {"/usr/bin/node", {"node", "/lib/node_modules/@x/claude-code/cli.js"}, {}},
       kClaudeCode},
      {"node with a long option first", {"/usr/bin/node", {"node", "--no-warnings", "/opt/codex/codex.js"}, {}},
       kCodex},
      {"python with a short option", {"/usr/bin/python3", {"python3", "-u", "/home/a/aider/main.py"}, {}}, "Aider"},
      {"uvx running a package", {"/usr/bin/uvx", {"uvx", "aider-chat"}, {}}, "Aider"},
      {"name only as the fifth argument", {"/usr/bin/node", {"node", "a", "b", "c", "d", "claude"}, {}},
       std::nullopt},
      {"shell script is not an interpreter", {"/bin/sh", {"sh", "/bin/claude"}, {}}, std::nullopt},
      {"ordinary program", {"/usr/bin/vim", {"vim", "claude.md"}, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_agent_name(c.details), c.expected) << c.name;
  }
}

TEST(AgentNames, configuration_folder_comes_from_the_environment_or_the_default) {
  TempFolder home;
  fs::create_directories(home.path() / ".claude-Work");
  // A folder variable of blanks falls back to the default, and the profile variable is trimmed, so
  // " work " becomes "work".
  ProcessDetails blank{"/bin/claude", {"claude"}, {{"CLAUDE_CONFIG_DIR", "   "}, {"CLAUDE_PROFILE", " work "}}};
  std::optional<AgentConfig> fallback = agent_config_dir_of(blank, kClaudeCode, home.path());
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->explicit_folder) << "blanks count as not set";
  // The default is returned although the test never creates `.claude`; the folder need not exist.
  EXPECT_EQ(fallback->config_dir, (home.path() / ".claude").string());
  EXPECT_EQ(fallback->profile_name, "work");

  ProcessDetails given{"/bin/claude", {"claude"}, {{"CLAUDE_CONFIG_DIR", (home.path() / ".claude-Work").string()}}};
  std::optional<AgentConfig> named = agent_config_dir_of(given, kClaudeCode, home.path());
  EXPECT_TRUE(named->explicit_folder);
  // Without a profile variable the profile comes from the folder's name: `.claude-Work` loses its
  // dot and its capital.
  EXPECT_EQ(named->profile, "claude-work");
  EXPECT_FALSE(agent_config_dir_of(given, "Aider", home.path()));
}

// Each test runs real processes whose home is a temporary folder, then asks the detector what it
// sees below the shell. The shell objects are locals of the tests, so they are gone before
// `TearDown` runs.
class AgentDetection : public ::testing::Test {
 protected:
  TempFolder home;
  // Built from `home`, which therefore has to be declared first. The same holds for `project`.
  fs::path bin = home.path() / "bin";
  fs::path project = home.path() / "project";
  // Shared by all `detect` calls of one test, so repeated polls also exercise detection with a
  // cache that is already filled.
  ProcessDetailsCache cache;

  void SetUp() override {
    testing::install_fake_agents(bin);
    fs::create_directories(project);
  }
  void TearDown() override { std::ofstream(bin / "stop") << ""; }

  // A fixed, small environment. Pointing HOME at the temporary folder keeps the agents away from
  // the real configuration of whoever runs the tests.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("HOME=" + home.path().string());
    more.push_back("PATH=/usr/bin:/bin");
    return more;
  }
  // A shell in the project folder running `command`; it stays after the command ends.
  std::unique_ptr<RunningProcess> shell(const std::string& command, std::vector<std::string> more = {}) {
    // The `sleep` after the command also keeps the shell from replacing itself with its last
    // command, which some shells do. The agent thus stays a descendant of the shell's pid. If `cd`
    // fails, the command is not run.
    return std::make_unique<RunningProcess>(
        "/bin/sh", std::vector<std::string>{"sh", "-c", "cd '" + project.string() + "' && " + command + "; sleep 100"},
        env(std::move(more)));
  }
  std::optional<DetectedSession> detect(const RunningProcess& shell) {
    auto pid = static_cast<Pid>(shell.pid());
    // Refreshed before the descendants are listed, so that a process started since the last poll
    // can be seen.
    shared_process_inspector().refresh_process_table();
    std::vector<Pid> pids{pid};
    for (Pid below : shared_process_inspector().process_descendants(pid)) pids.push_back(below);
    // `detect_agent_session` gets the cache itself, so the caller holds its mutex for the whole
    // call.
    std::lock_guard lock(cache.mutex);
    return detect_agent_session(shared_process_inspector(), pid, pids, cache, home.path());
  }
  std::optional<DetectedSession> wait_for_session(const RunningProcess& shell) {
    std::optional<DetectedSession> found;
    // Each poll overwrites `found`, so the value returned is that of the last try. It is empty if
    // the time runs out, which callers must check.
    eventually([&] { return (found = detect(shell)).has_value(); });
    return found;
  }
};

TEST_F(AgentDetection, claude_in_the_default_folder_is_found_through_its_session_file) {
  auto terminal = shell("'" + (bin / "claude").string() + "' --model opus --print ignored --verbose");
  std::optional<DetectedSession> found = wait_for_session(*terminal);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DetectedSession::Source::ClaudeSessionFile);
  EXPECT_EQ(found->session.agent, "Claude Code");
  EXPECT_EQ(found->session.session_id, kClaudeSession);
  EXPECT_EQ(found->session.cwd, project.string());
  EXPECT_FALSE(found->session.config_dir) << "the default folder is not written into a resume";
  // Only options worth repeating in a resume are kept. `--print` goes together with its neighbour
  // `ignored`, while `--model` keeps its value `opus`.
  EXPECT_EQ(found->session.args, (std::vector<std::string>{"--model", "opus", "--verbose"}));
}

TEST_F(AgentDetection, wrapper_started_claude_gives_its_folder_and_profile) {
  fs::path folder = home.path() / ".claude-work";
  // The wrapper starts the agent without `exec`, which puts another process between the shell and
  // the agent. Looking only at direct children of the shell could miss it.
  testing::write_executable(bin / "wrapper", "#!/bin/sh\n'" + (bin / "claude").string() + "' \"$@\"\n");
  auto terminal = shell("'" + (bin / "wrapper").string() + "' --dangerously-skip-permissions",
                        {"CLAUDE_CONFIG_DIR=" + folder.string(), "CLAUDE_PROFILE=work"});
  std::optional<DetectedSession> found = wait_for_session(*terminal);
  ASSERT_TRUE(found);
  // The reported folder has its links resolved, so the expected one is resolved too. `canonical`
  // throws for a missing folder, hence the assertion on `found` first.
  EXPECT_EQ(found->session.config_dir, fs::canonical(folder).string());
  EXPECT_EQ(found->session.profile_name, "work");
  EXPECT_EQ(found->session.args, (std::vector<std::string>{"--dangerously-skip-permissions"}));
  EXPECT_EQ(found->file.parent_path(), fs::canonical(folder) / "sessions");
}

TEST_F(AgentDetection, codex_is_found_through_its_open_rollout_or_the_newest_one) {
  // The first round leaves the rollout open, so it can be found through the process. The second
  // has it closed, and detection must fall back to the newest file.
  for (bool closes : {false, true}) {
    std::vector<std::string> more{"CODEX_HOME=" + (home.path() / ".codex-b").string(), "CODEX_PROFILE=b"};
    if (closes) more.push_back("FAKE_CLOSE_ROLLOUT=1");
    auto terminal = shell("'" + (bin / "codex").string() + "' -m o3 --yolo resume", more);
    std::optional<DetectedSession> found = wait_for_session(*terminal);
    ASSERT_TRUE(found) << (closes ? "closed rollout" : "open rollout");
    EXPECT_EQ(found->source, DetectedSession::Source::CodexRollout);
    EXPECT_EQ(found->session.session_id, kCodexSession);
    EXPECT_EQ(found->session.cwd, project.string());
    EXPECT_EQ(found->session.profile_name, "b");
    // Short forms are rewritten to long ones: `-m o3` becomes `--model o3`, and `--yolo` its full
    // option. The `resume` word is dropped, so it cannot be repeated when the session is resumed.
    EXPECT_EQ(found->session.args,
              (std::vector<std::string>{"--model", "o3", "--dangerously-bypass-approvals-and-sandbox"}));
    // An open rollout is found by its name, which may be before the tool's first lines are in it.
    EXPECT_TRUE(eventually([&] { return codex_turn_state(found->file) == TurnState::Busy; }))
        << (closes ? "closed rollout" : "open rollout");
  }
}

TEST_F(AgentDetection, claude_session_files_of_other_processes_or_kinds_are_ignored) {
  // A native "claude" that writes nothing: the test writes its session file.
  fs::create_directories(bin / "native");
  // A copy of `sleep` under the agent's name is recognised by its executable but creates no
  // session file, which leaves the file's content wholly to the test.
  fs::copy_file("/bin/sleep", bin / "native" / "claude");
  auto terminal = shell("'" + (bin / "native" / "claude").string() + "' 100");
  Pid agent = 0;
  ASSERT_TRUE(eventually([&] {
    for (Pid pid : shared_process_inspector().process_descendants(static_cast<Pid>(terminal->pid()))) {
      shared_process_inspector().refresh_process_table();
      auto info = shared_process_inspector().process_info(pid);
      if (info && info->display_name == "claude") agent = pid;
    }
    return agent != 0;
  }));
  // The file is looked up by the agent's own pid, not the shell's. It lies in the default folder
  // because this shell gets no folder variable.
  fs::path file = home.path() / ".claude" / "sessions" / (std::to_string(agent) + ".json");
  fs::create_directories(file.parent_path());
  // Kept without braces so that the cases can put other fields before it or repeat it.
  std::string id = std::string("\"sessionId\":\"") + kClaudeSession + "\"";
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  // Fields that are absent do no harm, as the plain case shows; fields that contradict the process
  // do. Pid 1 is not the agent, and a start value of 1000 lies far before it. A bad `cwd` costs
  // only that field: the session is still found, with the folder taken from the process.
  const Case cases[] = {
      {"plain", "{" + id + "}", true},
      {"another pid", "{\"pid\":1," + id + "}", false},
      {"another kind", "{\"kind\":\"print\"," + id + "}", false},
      {"started long before the process", "{\"startedAt\":1000," + id + "}", false},
      {"id that is not a uuid", "{\"sessionId\":\"abc\"}", false},
      {"repeated key", "{" + id + "," + id + "}", false},
      {"cwd with a control character falls back to the process folder",
       "{\"cwd\":\"/x\\u001b\"," + id + "}", true},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so `detect` reads the complete
    // text.
    std::ofstream(file, std::ios::trunc) << c.text;
    // The process and the cache stay the same while the file changes. An answer remembered from
    // the plain case would make the next case fail.
    std::optional<DetectedSession> found = detect(*terminal);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (found) {
      EXPECT_EQ(found->session.cwd, project.string()) << c.name;
    }
  }
}

TEST(AgentTurnReaders, claude_state_and_codex_turn_follow_their_files) {
  struct ClaudeCase {
    const char* text;
    TurnState state;
    bool known;
  };
  // Either field can report waiting: `waiting` wins over tempo `active`, and tempo `blocked` wins
  // over status `busy`. Without a status the tempo decides. An unfamiliar status still yields
  // Idle, but `known` is false, so a caller can tell it from a real idle.
  const ClaudeCase claude[] = {
      {R"({"pid":1,"cwd":"/a","status":"waiting","tempo":"active"})", TurnState::Waiting, true},
      {R"({"pid":1,"cwd":"/a","status":"busy","tempo":"blocked"})", TurnState::Waiting, true},
      {R"({"pid":1,"cwd":"/a","status":"busy"})", TurnState::Busy, true},
      {R"({"pid":1,"cwd":"/a","tempo":"idle"})", TurnState::Idle, true},
      {R"({"pid":1,"cwd":"/a","status":"thinking"})", TurnState::Idle, false},
  };
  for (const ClaudeCase& c : claude) {
    std::optional<ClaudeSessionState> state = read_claude_session_state(c.text);
    ASSERT_TRUE(state) << c.text;
    EXPECT_EQ(state->state, c.state) << c.text;
    EXPECT_EQ(state->known, c.known) << c.text;
  }
  // A negative pid rejects the whole text, not just that field.
  EXPECT_FALSE(read_claude_session_state(R"({"pid":-1,"cwd":"/a"})"));
  std::optional<ClaudeSessionState> named =
      read_claude_session_state(R"({"pid":1,"cwd":"/a/site/","procStart":"Wed  Dec 16 02:00:00 2026","needs":"ok"})");
  // With no name given, the last folder of `cwd` is used, and the closing slash does not make it
  // empty.
  EXPECT_EQ(named->name, "site");
  // The date is read as UTC and its double space is accepted. Midnight of that day is 1797379200
  // seconds, and two hours add 7200, giving 1797386400, here in milliseconds.
  EXPECT_EQ(named->start_ms, 1797386400000u);
  // No time of its own is given for the status, so the start time stands in.
  EXPECT_EQ(named->status_ms, 1797386400000u);
  EXPECT_EQ(named->waiting_for, "ok");

  TempFolder folder;
  // Every call replaces the same file, so no line of an earlier case remains.
  auto rollout = [&](const std::string& lines) {
    fs::path file = folder.path() / "r.jsonl";
    std::ofstream(file, std::ios::trunc) << lines;
    return codex_turn_state(file);
  };
  const std::string started = R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n";
  const std::string complete = R"({"type":"event_msg","payload":{"type":"task_complete"}})" "\n";
  const std::string aborted = R"({"type":"event_msg","payload":{"type":"turn_aborted"}})" "\n";
  // The last turn event decides: the start after the completion means Busy. The line that is not
  // JSON is skipped and does not spoil the result.
  EXPECT_EQ(rollout(complete + started + "not json\n"), TurnState::Busy);
  EXPECT_EQ(rollout(started + complete), TurnState::Done);
  // An aborted turn is neither Busy nor Done. It gives no state, the same result as a missing
  // file.
  EXPECT_EQ(rollout(started + aborted), std::nullopt);
  EXPECT_EQ(codex_turn_state(folder.path() / "missing.jsonl"), std::nullopt);
}

}  // namespace
}  // namespace quenda::terminal
