/*
 * Checks that children started from inside an AppImage get an environment stripped of what its
 * runtime added. ProcessEnvironment swaps the real process environment for a table row, a
 * ChildCommand layers the caller's changes over it, and child_env then edits the command so that
 * its merged environment matches the row. One case goes further and spawns a real program to
 * compare the bytes it receives with the block that was built. The swap has to be in force before
 * the command's environment is read, and it must outlast those reads, because the merge starts
 * from the live process variables.
 */
#include "lib/child_env.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

extern "C" char** environ;

namespace quenda {
namespace {

// Replaces the whole process environment for the life of the object.
class ProcessEnvironment {
 public:
  // The current variables are saved in the initialiser, before install clears them; saving in the
  // body after install would lose the original environment. The object changes process-wide state,
  // so it suits code where no other thread reads the environment.
  explicit ProcessEnvironment(const EnvMap& replacement) : saved_(process_environment()) {
    install(replacement);
  }
  // Restoring goes through the same clear and refill, so variables added while the object lived
  // disappear too.
  ~ProcessEnvironment() { install(saved_); }
  ProcessEnvironment(const ProcessEnvironment&) = delete;
  ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;

 private:
  // Clearing first makes the result exactly the map: a variable of the real environment that the
  // map does not name is gone, not inherited. The last argument, 1, makes setenv overwrite.
  static void install(const EnvMap& environment) {
    ::clearenv();
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
  }
  EnvMap saved_;
};

using Kind = EnvChange::Kind;

// Each row is run through the real merge and compared as a whole map, so a variable wrongly kept
// fails just as one wrongly dropped does.
TEST(ChildEnv, appimage_runtime_never_reaches_children) {
  struct Case {
    const char* what;
    EnvMap process;                  // the program's own environment
    std::vector<EnvChange> command;  // what the caller set on the command
    EnvMap child;                    // what the child must get
  };
  // The short name matters: /tmp/.mount_abc and /tmp/.mount_a, used below, differ from it by one
  // letter, which catches a comparison by plain text prefix.
  const std::string mount = "/tmp/.mount_ab";
  // Inside an AppImage, "/usr/bin::/bin" splits into "/usr/bin", "" and "/bin" and is joined again
  // as "/usr/bin:/bin". With APPDIR at /tmp/.mount_ab,
  // "/tmp/.mount_abc/share:/tmp/.mount_a:/tmp/.mount_ab/usr/share:/tmp/.mount_ab" keeps its first
  // two entries, since they are sibling folders, and loses the last two. EDITOR_ARGS keeps "a::b"
  // because it names no folder under APPDIR, while GTK_THEME goes even when the caller set it.
  const std::vector<Case> cases{
      {"outside an AppImage nothing changes, empty path entries and all",
       {{"PATH", "/usr/bin::/bin"}, {"GTK_PATH", "/g"}, {"PYTHONPATH", ""}},
       {{Kind::Set, "LC_ALL", "C.UTF-8"}},
       {{"PATH", "/usr/bin::/bin"}, {"GTK_PATH", "/g"}, {"PYTHONPATH", ""}, {"LC_ALL", "C.UTF-8"}}},
      {"markers set to the empty text are no AppImage",
       {{"APPDIR", ""}, {"APPIMAGE", ""}, {"PATH", "/usr/bin::/bin"}, {"PYTHONHOME", "/p"}},
       {},
       {{"APPDIR", ""}, {"APPIMAGE", ""}, {"PATH", "/usr/bin::/bin"}, {"PYTHONHOME", "/p"}}},
      {"APPIMAGE alone: runtime variables go, path lists lose only empty entries",
       {{"APPIMAGE", "/home/u/Quenda.AppImage"},
        {"PATH", "/usr/bin::/bin"},
        {"LD_LIBRARY_PATH", mount + "/usr/lib"},
        {"GTK_PATH", "/x"},
        {"OWD", "/home/u"},
        {"EDITOR_ARGS", "a::b"}},
       {},
       {{"PATH", "/usr/bin:/bin"},
        {"LD_LIBRARY_PATH", mount + "/usr/lib"},
        {"EDITOR_ARGS", "a::b"}}},
      {"APPDIR at the root folder puts nothing under it",
       {{"APPDIR", "/"},
        {"PATH", "/usr/bin:/bin"},
        {"ARGV0", "quenda"},
        {"GIO_EXTRA_MODULES", "/m"}},
       {},
       {{"PATH", "/usr/bin:/bin"}}},
      {"entries under APPDIR go, by whole path components",
       {{"APPDIR", mount},
        {"PATH", mount + "/usr/bin:/usr/bin:/bin"},
        {"XDG_DATA_DIRS", "/tmp/.mount_abc/share:/tmp/.mount_a:" + mount + "/usr/share:" + mount}},
       {},
       {{"PATH", "/usr/bin:/bin"}, {"XDG_DATA_DIRS", "/tmp/.mount_abc/share:/tmp/.mount_a"}}},
      {"APPDIR spelt with extra slashes names the same folder",
       {{"APPDIR", "/tmp//.mount_ab/"}, {"PATH", mount + "/usr/bin:/bin"}},
       {},
       {{"PATH", "/bin"}}},
      {"a path list left with no entry is removed, not set empty",
       {{"APPDIR", mount},
        {"LD_LIBRARY_PATH", mount + "/usr/lib:" + mount + "/lib"},
        {"PYTHONPATH", ""},
        {"QT_PLUGIN_PATH", ":"}},
       {},
       {}},
      {"any variable listing a folder under APPDIR is cleaned; others keep their empty entries",
       {{"APPDIR", mount},
        {"GST_PLUGIN_PATH", mount + "/usr/lib/gst::/usr/lib/gst"},
        {"EDITOR_ARGS", "a::b"},
        {"PATH", "/usr/bin::/bin:"}},
       {},
       {{"GST_PLUGIN_PATH", "/usr/lib/gst"}, {"EDITOR_ARGS", "a::b"}, {"PATH", "/usr/bin:/bin"}}},
      {"the caller's own variables are cleaned like inherited ones",
       {{"APPDIR", mount}, {"PATH", "/usr/bin"}, {"HOME", "/home/u"}},
       {{Kind::Set, "LC_ALL", "C.UTF-8"},
        {Kind::Set, "PATH", mount + "/bin:/opt/bin"},
        {Kind::Set, "GTK_THEME", "Adwaita:dark"},
        {Kind::Remove, "HOME", ""}},
       {{"LC_ALL", "C.UTF-8"}, {"PATH", "/opt/bin"}}},
      {"raw bytes pass through",
       {{"APPDIR", mount}, {"PATH", "/opt/\xff\xfe:" + mount + "/bin"}, {"NOTE", "\xc3("}},
       {},
       {{"PATH", "/opt/\xff\xfe"}, {"NOTE", "\xc3("}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass of the loop, so the original environment is back before the next row
    // installs its own.
    ProcessEnvironment environment(c.process);
    ChildCommand command{"/bin/true", {}, c.command};

    // Asked for before child_env runs, because child_env alters the command and the list would
    // then describe an already cleaned environment.
    std::vector<EnvChange> changes = appimage_env_changes(command.environment());
    auto by_name = [](const EnvChange& a, const EnvChange& b) { return a.name < b.name; };
    EXPECT_TRUE(std::is_sorted(changes.begin(), changes.end(), by_name));

    child_env(command);
    // The merged view is compared, so inherited variables and the caller's own count alike: HOME
    // removed by the caller must be absent although the process has it.
    EXPECT_EQ(command.environment(), c.child);
    // With nothing to change, the caller's list must stay equal entry for entry. The merged map
    // alone would not show a redundant entry, such as PATH set again to the value it already has.
    if (changes.empty()) {
      EXPECT_EQ(command.env, c.command) << "command changed outside an AppImage";
    }
  }
}

// Follows the block from the merge to a real child, where a wrong terminator, a lost byte or an
// extra variable would show.
TEST(ChildEnv, environment_block_reaches_child_byte_for_byte) {
  // The RAW value holds a byte that is not UTF-8 and an equals sign, so an entry has to be split
  // at its first "=" only.
  ProcessEnvironment environment({{"APPIMAGE", "/home/u/Quenda.AppImage"},
                                  {"PATH", "/usr/bin::/bin"},
                                  {"RAW", "\xff=\x01"}});
  // The option -0 makes env end each variable with a NUL byte instead of a line feed, which keeps
  // entries apart whatever bytes they hold.
  ChildCommand command{"/usr/bin/env", {"-0"}, {}};
  command.set_env("EXTRA", "sim");
  child_env(command);
  std::vector<std::string> block = command.environment_block();
  // The block is ordered by name, with EXTRA from the command among the inherited variables, and
  // APPIMAGE itself is gone.
  ASSERT_EQ(block, (std::vector<std::string>{"EXTRA=sim", "PATH=/usr/bin:/bin", "RAW=\xff=\x01"}));

  // These pointers borrow the strings' own storage, so block must not be changed or destroyed
  // before the spawn. The closing null pointer marks the end of the array for posix_spawn.
  std::vector<char*> envp;
  for (std::string& entry : block) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{command.program.data(), command.args[0].data(), nullptr};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output of the child becomes the pipe's write end; its copy of the read end is closed
  // as the next action.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  // The actions are needed only for the spawn. Right after it the parent closes its own write end,
  // without which the read loop would wait for an end of file that cannot come.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would not exit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string expected;
  // The appended character is a real NUL byte, matching what env -0 prints after each entry.
  for (const std::string& entry : block) expected += entry + '\0';
  EXPECT_EQ(printed, expected);
}

// A name that is empty or holds "=" or NUL cannot be written as a NUL-terminated NAME=value entry,
// so both setters throw.
TEST(ChildEnv, variable_that_cannot_reach_a_child_is_refused) {
  ChildCommand command{"/bin/true", {}, {}};
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "A".
  const std::vector<std::string> bad_names{"", "A=B", std::string("A\0B", 3)};
  for (const std::string& name : bad_names) {
    EXPECT_THROW(command.set_env(name, "x"), std::invalid_argument);
    EXPECT_THROW(command.remove_env(name), std::invalid_argument);
  }
  EXPECT_THROW(command.set_env("A", std::string("x\0y", 3)), std::invalid_argument);
  // The refusals come before any change is recorded: after seven throws the command still holds no
  // entry.
  EXPECT_TRUE(command.env.empty());
}

}  // namespace
}  // namespace quenda
