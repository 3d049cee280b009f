// The page's terminal commands answer the page's forms.
#include "commands/bodies.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "host/app.h"
#include "support.h"

namespace quenda::commands {
namespace {

using terminal::testing::eventually;
using terminal::testing::RecordingChannel;
using terminal::testing::show_key;
using terminal::testing::TempFolder;

// The home folder is declared before the manager that is given its path, so it is built first and,
// since members are destroyed in reverse, still exists while the manager is torn down.
class TerminalBodies : public ::testing::Test {
 protected:
  TempFolder home;
  TerminalManager terminals{terminal::TerminalManager::Options{home.path(), {}, show_key, {}, {}, {}, {}, {}}};
  Caller caller;

  // Sessions end in the background after shut_down, so the wait runs here in the body, where the
  // manager and the home folder are both still alive. A wait that runs out does not fail the test.
  ~TerminalBodies() override {
    terminals.shut_down();
    eventually([&] { return terminals.session_count() == 0; });
  }
};

TEST_F(TerminalBodies, answers_are_the_page_forms) {
  EXPECT_EQ(body::pty_list(caller, terminals).value().dump(), "[]");

  ::setenv("SHELL", "/bin/sh", 1);
  auto page = std::make_shared<RecordingChannel>();
  // The call names no folder, and the answer's cwd is then the home path from the manager's
  // options. The empty tag comes back as an empty string, not as null.
  Result<TextError> spawned =
      body::pty_spawn(caller, terminals, "", 80, 24, 5, 10, std::nullopt, page);
  ASSERT_TRUE(spawned.ok()) << spawned.error().text;
  Answer info = spawned.value();
  std::uint32_t id = info["id"];
  EXPECT_EQ(info["tag"], "");
  EXPECT_EQ(info["cwd"], home.path().string());

  Result<TextError> listed = body::pty_list(caller, terminals);
  ASSERT_EQ(listed.value().size(), 1u);
  // Comparing the dumps requires the listed entry to have the same keys, values and key order as
  // the answer to the spawn.
  EXPECT_EQ(listed.value()[0].dump(), info.dump());

  Result<TextError> claimed = body::pty_view_claim(caller, terminals, id, 90, 30);
  ASSERT_TRUE(claimed.ok());
  // The text pins the key order as well as the values. The first claim after a spawn already
  // carries lease 2 and revision 2, and the new size replaces the 80 by 24 of the spawn.
  EXPECT_EQ(claimed.value().dump(),
            R"({"id":)" + std::to_string(id) +
                R"(,"cols":90,"rows":30,"owner":"local","leaseId":2,"revision":2})");
  // Bodies with nothing to report answer JSON null. The resize follows the claim and comes from
  // the same caller, which holds the view by then.
  EXPECT_EQ(body::pty_resize(caller, terminals, id, 91, 30).value(), nullptr);
  EXPECT_EQ(body::pty_ack(caller, terminals, id, 10).value(), nullptr);
  EXPECT_EQ(body::pty_write(caller, terminals, id, "true\n", std::nullopt).value(), nullptr);
  // This body answers a bare number instead of null: 1 for the first presentation set on the
  // session.
  EXPECT_EQ(body::pty_presentation(caller, terminals, id,
                                   host::Json{{"name", "a"}, {"subtitle", ""}, {"pinned", false},
                                              {"order", 0}})
                .value(),
            1);
  // The three bytes are the UTF-8 form of U+20AC. On the binary path, chosen by the last argument,
  // one character stands for one byte, so anything above U+00FF has no byte to become and the
  // write is refused.
  EXPECT_EQ(body::pty_write(caller, terminals, id, "\xe2\x82\xac", true).error().text,
            "o caminho binario do terminal so aceita chars ate U+00FF e recebeu U+20AC");
  // The claim above gave lease 2, so 99 matches no lease held here. The error is a message key,
  // unlike the plain sentence of the refused write.
  EXPECT_EQ(body::pty_view_release(caller, terminals, id, 99).error().text,
            "native.error.controlExpired");
  EXPECT_EQ(body::pty_kill(caller, terminals, id).value(), nullptr);
  // The kill answers before the session is gone. Attaching without this wait could still find it
  // alive and miss the sessionEnded answer.
  EXPECT_TRUE(eventually([&] { return terminals.session_count() == 0; }));
  EXPECT_EQ(body::pty_attach(caller, terminals, id, page).error().text,
            "native.error.sessionEnded");
}

// Just enough of the application for a body that asks it for the home folder.
class FolderApp final : public host::AppHandle {
 public:
  // An empty optional stands for a system on which the home folder cannot be found.
  explicit FolderApp(std::optional<std::filesystem::path> home) { dirs_.home = std::move(home); }
  host::StateRegistry& states() override { return states_; }
  host::Runtime& runtime() override { return runtime_; }
  const host::Config& config() const override { return config_; }
  const host::AppDirs& dirs() const override { return dirs_; }
  void emit(std::string_view, const host::Json&) override {}
  void exit(int) override {}
  void restart() override {}
  host::Window* window(std::string_view) override { return nullptr; }

 private:
  host::Config config_;
  host::AppDirs dirs_;
  host::StateRegistry states_;
  host::Runtime runtime_{1};
};

TEST(ShellProbeBody, probes_the_given_shell_in_the_home_folder) {
  TempFolder home;
  std::filesystem::path greeter = home.path() / "greeter";
  // The unnamed stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run; a program still open for writing cannot be executed.
  // The sleep keeps it running after its one line of output.
  std::ofstream(greeter) << "#!/bin/sh\necho \"in $(pwd)\"; sleep 5\n";
  ::chmod(greeter.c_str(), 0755);
  PrefsState prefs(default_preferences(), std::nullopt);

  Caller caller{std::make_shared<FolderApp>(home.path()), {}};
  Result<TextError> probed = body::shell_probe(caller, prefs, greeter.string(), " ");
  ASSERT_TRUE(probed.ok()) << probed.error().text;
  // The blank argument string becomes an empty list, not one argument holding a space. The
  // script's "\n" arrives as "\r\n" because the terminal translates it on output, and the pwd in
  // its line shows that it ran in the home folder.
  EXPECT_EQ(probed.value().dump(),
            Answer({{"shell", {{"path", greeter.string()}, {"args", Answer::array()}, {"flavor", "posix"}}},
                    {"output", "in " + home.path().string() + "\r\n"}})
                .dump());

  // With no home folder the body answers an error, although the shell itself exists and could be
  // run.
  Caller homeless{std::make_shared<FolderApp>(std::nullopt), {}};
  EXPECT_EQ(body::shell_probe(homeless, prefs, greeter.string(), "").error().text,
            "nao foi possivel resolver a pasta pessoal");
}

}  // namespace
}  // namespace quenda::commands

namespace quenda::commands {
namespace {

TEST(SavedTerminalBodies, answers_are_the_page_forms) {
  terminal::testing::TempFolder home, data;
  auto journal = std::make_shared<journal::TerminalJournal>(data.path() / "terminals",
                                                            [] { return std::string("again"); });
  TerminalManager terminals{terminal::TerminalManager::Options{home.path(), {}, show_key, {}, {}, {}, journal, {}}};
  Caller caller;
  std::filesystem::create_directories(data.path() / "terminals");
  // Only the raw log is written, with no record of folder, size or time beside it. The saved
  // answer below therefore has empty and zero fields, while historyBytes is the real length of
  // "ab", 2.
  std::ofstream(data.path() / "terminals" / "t1.log") << "ab";

  EXPECT_EQ(body::pty_saved(caller, terminals, "t1").value().dump(),
            R"({"tag":"t1","cwd":"","cols":0,"rows":0,"updatedAtMs":0,"historyBytes":2,"resume":null})");
  Answer history = body::pty_saved_history(caller, terminals, "t1").value();
  ASSERT_TRUE(history.is_binary()) << "terminal output reaches the page as bytes, not as a list of numbers";
  // The history is the log followed by the reset sequence: 'a' at index 0, 'b' at 1, and at 2 the
  // escape byte that opens the sequence. The 2 in historyBytes does not count that addition.
  EXPECT_EQ(history.get_binary().size(), 2u + journal::terminal_reset_sequence().size());
  EXPECT_EQ(history.get_binary()[0], 'a');
  EXPECT_EQ(history.get_binary()[2], 0x1b);
  EXPECT_EQ(body::pty_metrics(caller, terminals).value().dump(), "[]");
  EXPECT_EQ(body::pty_prune(caller, terminals, {"t1"}).value().dump(), "null");
  EXPECT_EQ(body::pty_forget(caller, terminals, "t1").value().dump(), "null");
  // Once forgotten, the saved entry is null, but its history is still a binary value, only empty,
  // so the page reads the same type in both cases.
  EXPECT_EQ(body::pty_saved(caller, terminals, "t1").value().dump(), "null");
  Answer forgotten = body::pty_saved_history(caller, terminals, "t1").value();
  EXPECT_TRUE(forgotten.is_binary() && forgotten.get_binary().empty());
}

}  // namespace
}  // namespace quenda::commands
