/*
 * Runs probe_shell against throwaway scripts started as real processes in a temporary folder. One
 * script prints and then lingers, one stays silent and ignores hangups, and the last cases cannot
 * start at all. Together they cover the answer a probe gives, what it leaves behind and how it
 * words a refusal.
 */
#include "workspace/terminal/probe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>

#include "support.h"

namespace quenda::terminal {
namespace {

using testing::eventually;
using testing::show_key;
using testing::TempFolder;

// An executable script in `folder`; its name is no known shell, so it gets no arguments.
std::string script(const TempFolder& folder, const std::string& name, const std::string& body) {
  std::filesystem::path path = folder.path() / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(ShellProbe, answers_the_shell_and_its_first_output) {
  TempFolder home;
  std::string greeter = script(home, "greeter", "echo \"hello from $(pwd)\"; sleep 5");
  // The padded path comes back trimmed, and the empty folder falls back to the home, which the
  // script's pwd shows.
  Outcome<host::Json> probed = probe_shell({}, "  " + greeter + " ", "", home.path(), show_key);
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_EQ(probed.value()["shell"].dump(),
            host::Json({{"path", greeter}, {"args", host::Json::array()}, {"flavor", "posix"}}).dump());
  // echo writes only a newline; the terminal's output processing puts the carriage return before
  // it.
  EXPECT_EQ(probed.value()["output"], "hello from " + home.path().string() + "\r\n");
}

TEST(ShellProbe, silent_shell_that_ignores_hangups_is_still_ended) {
  TempFolder home;
  std::filesystem::path pid_file = home.path() / "pid";
  std::string stubborn = script(
      home, "stubborn", "echo $$ > " + pid_file.string() + "; trap '' HUP; while :; do sleep 0.2; done");
  Outcome<host::Json> probed = probe_shell({}, stubborn, home.path().string(), home.path(), show_key);
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_EQ(probed.value()["output"], "");
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  // A pid of 0 would make the kill below address the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
  // existing, so this also proves the shell was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the probed shell is still running";
}

TEST(ShellProbe, unusable_folder_or_program_is_refused) {
  TempFolder home;
  Outcome<host::Json> folder = probe_shell({}, "/bin/sh", "  relative/x  ", home.path(), show_key);
  EXPECT_EQ(folder.error(), "native.error.folderNotFoundPath{path=relative/x}");
  Outcome<host::Json> program = probe_shell({}, "/no/such/shell", "", home.path(), show_key);
  ASSERT_FALSE(program.ok());
  EXPECT_TRUE(program.error().starts_with("native.error.shellStart{error=")) << program.error();
}

}  // namespace
}  // namespace quenda::terminal
