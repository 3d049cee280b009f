// Saved terminals through real sessions: history and metadata written while a tagged shell runs,
// read back by the next run of the program, and the agent session the state thread records.
#include "workspace/terminal/saved.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "fake_agents.h"
#include "support.h"

namespace quenda::terminal {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Harness;
using testing::kClaudeSession;
using testing::RecordingChannel;
using testing::TempFolder;

std::shared_ptr<RecordingChannel> channel() { return std::make_shared<RecordingChannel>(); }

// A file that does not exist yet reads as an empty string, so the polling checks can call this
// before the log has been created.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The callback supplies the text of the marker that separates one run's output from the next in
// the log.
std::shared_ptr<journal::TerminalJournal> journal_in(const fs::path& folder) {
  return std::make_shared<journal::TerminalJournal>(folder, [] { return std::string("reaberto"); });
}

class SavedTerminals : public ::testing::Test {
 protected:
  TempFolder data;
  // Initialized from `data`, so it has to stay declared after it.
  fs::path folder = data.path() / "terminals";
};

TEST_F(SavedTerminals, tagged_terminal_comes_back_after_a_restart_with_its_history) {
  // Kept outside the block because the Harness that knows this path is gone when the saved folder
  // is compared with it.
  std::string first_home;
  {
    Harness run(std::function<TerminalManager::Clock::time_point()>{}, journal_in(folder));
    first_home = run.home().string();
    auto page = channel();
    run.start("echo hello-history; sleep 100", page, 100, 30, "t1");
    ASSERT_TRUE(page->wait_for_text("hello-history"));
    // Text seen on the page need not be on disk yet, so the log itself is polled before the run
    // ends.
    ASSERT_TRUE(eventually([&] { return read_file(folder / "t1.log").find("hello-history") != std::string::npos; }));
  }  // the program quits

  // A new journal object over the same folder: whatever it knows about t1 can only have come from
  // the files.
  Harness next(std::function<TerminalManager::Clock::time_point()>{}, journal_in(folder));
  std::optional<SavedTerminal> saved = saved_terminal(next.manager(), "t1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->cwd, first_home);
  EXPECT_EQ(saved->cols, 100);
  EXPECT_EQ(saved->rows, 30);
  EXPECT_GT(saved->updated_at_ms, 0u);
  EXPECT_EQ(saved->history_bytes, fs::file_size(folder / "t1.log"));
  EXPECT_FALSE(saved->resume);
  std::string replay = saved_history(next.manager(), "t1");
  EXPECT_NE(replay.find("hello-history"), std::string::npos);
  // The trailing reset keeps modes set by the old output from spilling into whatever is shown
  // after the replay.
  EXPECT_TRUE(replay.ends_with(journal::terminal_reset_sequence()));
  std::string answer = saved_terminal_json(*saved).dump();
  EXPECT_TRUE(answer.starts_with(R"({"tag":"t1","cwd":")")) << answer;
  EXPECT_TRUE(answer.ends_with(R"(,"cols":100,"rows":30,"updatedAtMs":)" + std::to_string(saved->updated_at_ms) +
                               R"(,"historyBytes":)" + std::to_string(saved->history_bytes) + R"(,"resume":null})"))
      << answer;

  // Reusing the tag appends to the old log instead of replacing it, with the dimmed marker between
  // the two runs.
  auto page = channel();
  next.start("echo second-run; sleep 100", page, 100, 30, "t1");
  ASSERT_TRUE(page->wait_for_text("second-run"));
  ASSERT_TRUE(eventually([&] { return read_file(folder / "t1.log").find("second-run") != std::string::npos; }));
  std::string history = read_file(folder / "t1.log");
  std::size_t marker = history.find("\x1b[2mreaberto\x1b[0m\r\n");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_LT(history.find("hello-history"), marker);
  EXPECT_LT(marker, history.find("second-run"));
}

TEST_F(SavedTerminals, late_exit_of_a_forgotten_tag_writes_nothing) {
  Harness run(std::function<TerminalManager::Clock::time_point()>{}, journal_in(folder));
  auto page = channel();
  // The shell waits in read until it is sent a line, so it is still alive when its tag is
  // forgotten. The newline then produces both fresh output and an exit, either of which could
  // bring the files back.
  TerminalInfo info = run.start("read line; echo after-forget", page, 80, 24, "gone");
  // Without this wait the forgetting could run before there is any file to delete.
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "gone.json"); }));
  forget_saved_terminal(run.manager(), "gone");
  ASSERT_TRUE(run.manager().write_input(info.id, "\n", false).ok());
  ASSERT_TRUE(run.wait_for_exit(info.id));
  EXPECT_FALSE(fs::exists(folder / "gone.json"));
  EXPECT_FALSE(fs::exists(folder / "gone.log"));
  EXPECT_FALSE(saved_terminal(run.manager(), "gone"));
}

TEST_F(SavedTerminals, prune_spares_live_tags_and_shell_end_saves_the_last_size) {
  Harness run(std::function<TerminalManager::Clock::time_point()>{}, journal_in(folder));
  auto page = channel();
  run.start("sleep 100", page, 80, 24, "live");
  TerminalInfo ending = run.start("read line", channel(), 80, 24, "ends");
  // An ofstream does not create folders; if this one were missing, old.log would silently not be
  // written and the check for its removal would prove nothing.
  fs::create_directories(folder);
  std::ofstream(folder / "old.log") << "x";
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "live.json"); }));
  // Only "ends" is on the keep list. The files of "live" survive because its shell is running, and
  // "old" has neither protection.
  prune_saved_terminals(run.manager(), {"ends"});
  EXPECT_TRUE(fs::exists(folder / "live.json"));
  EXPECT_TRUE(fs::exists(folder / "ends.json"));
  EXPECT_FALSE(fs::exists(folder / "old.log"));

  // The new size differs from the 80 by 24 at the start, so finding 132 by 43 after the exit shows
  // that the end of the shell saved the current size.
  ASSERT_TRUE(run.manager().resize(ending.id, 132, 43).ok());
  ASSERT_TRUE(run.manager().write_input(ending.id, "\n", false).ok());
  ASSERT_TRUE(run.wait_for_exit(ending.id));
  std::optional<journal::SavedMeta> meta = run.manager().journal()->saved_meta("ends");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->cols, 132);
  EXPECT_EQ(meta->rows, 43);
  EXPECT_FALSE(meta->agent);
}

// Adds scripted agents and folders for them to the saved-terminal setup. The agents run until a
// file named stop appears in `bin`.
class AgentInSavedTerminal : public SavedTerminals {
 protected:
  TempFolder agent_home;
  fs::path bin = agent_home.path() / "bin";
  fs::path project = agent_home.path() / "project";
  fs::path config = agent_home.path() / ".claude-work";

  void SetUp() override {
    testing::install_fake_agents(bin);
    fs::create_directories(project);
  }
  // TearDown runs before the members are destroyed, so `bin` still exists and an agent left
  // running sees the file.
  void TearDown() override { std::ofstream(bin / "stop") << ""; }

  // HOME and the config folder point into the temporary home, which keeps the user's own agent
  // files out of the test. --print x is there to be filtered out of the recorded flags, and the
  // final sleep keeps the shell alive after the agent ends, so that the agent's end can be told
  // apart from the shell's.
  std::string claude_script() const {
    return "cd '" + project.string() + "' && HOME='" + agent_home.path().string() + "' CLAUDE_CONFIG_DIR='" +
           config.string() + "' CLAUDE_PROFILE=work '" + (bin / "claude").string() +
           "' --model opus --print x; sleep 100";
  }
  // Gives nullopt both when the tag has no metadata and when the metadata names no agent. A check
  // for the agent's end has to read the metadata itself to tell these apart.
  static std::optional<journal::AgentSession> agent_of(Harness& run, const std::string& tag) {
    std::optional<journal::SavedMeta> meta = run.manager().journal()->saved_meta(tag);
    return meta ? meta->agent : std::nullopt;
  }
};

TEST_F(AgentInSavedTerminal, state_thread_records_the_agent_and_then_its_end) {
  Harness run(std::function<TerminalManager::Clock::time_point()>{}, journal_in(folder));
  run.manager().start_state_thread();
  run.start(claude_script(), channel(), 80, 24, "a1");
  ASSERT_TRUE(eventually([&] { return agent_of(run, "a1").has_value(); }));
  journal::AgentSession agent = *agent_of(run, "a1");
  EXPECT_EQ(agent.agent, "Claude Code");
  EXPECT_EQ(agent.session_id, kClaudeSession);
  EXPECT_EQ(agent.cwd, project.string());
  // The recorded folder has its links resolved, so the expected path is made canonical too.
  EXPECT_EQ(agent.config_dir, fs::canonical(config).string());
  EXPECT_EQ(agent.profile_name, "work");
  EXPECT_EQ(agent.args, (std::vector<std::string>{"--model", "opus"}));

  std::optional<SavedTerminal> saved = saved_terminal(run.manager(), "a1");
  ASSERT_TRUE(saved && saved->resume);
  EXPECT_EQ(saved->resume->command, "cd " + project.string() + " && CLAUDE_CONFIG_DIR=" +
                                        fs::canonical(config).string() +
                                        " CLAUDE_PROFILE=work claude --resume " + kClaudeSession +
                                        " --model opus");

  // Ends the agent but not the shell, which goes on to its sleep.
  std::ofstream(bin / "stop") << "";
  EXPECT_TRUE(eventually([&] {
    std::optional<journal::SavedMeta> meta = run.manager().journal()->saved_meta("a1");
    return meta && !meta->agent;
  })) << "the agent's end is recorded";
}

TEST_F(AgentInSavedTerminal, quitting_keeps_the_recorded_agent_resumable) {
  auto journal = journal_in(folder);
  {
    Harness run(std::function<TerminalManager::Clock::time_point()>{}, journal);
    run.manager().start_state_thread();
    run.start(claude_script(), channel(), 80, 24, "q1");
    ASSERT_TRUE(eventually([&] { return agent_of(run, "q1").has_value(); }));
    // Shutting down ends the shell and the agent with it, yet this end must not be recorded as the
    // agent finishing: only an agent that ends while the program runs loses its resume line.
    run.manager().shut_down();
    // Long enough for a pass of the state thread to run while the agent is gone.
    std::this_thread::sleep_for(std::chrono::seconds(6));
  }
  Harness next(std::function<TerminalManager::Clock::time_point()>{}, journal_in(folder));
  std::optional<SavedTerminal> saved = saved_terminal(next.manager(), "q1");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->resume) << "the exit must not erase the agent session";
  EXPECT_EQ(saved->resume->session_id, kClaudeSession);
}

}  // namespace
}  // namespace quenda::terminal
