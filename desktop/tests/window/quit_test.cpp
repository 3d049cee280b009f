// A logout, `kill` or Ctrl+C in the starting terminal ends the real program the way its quit
// command does: the signal runs the orderly exit, so a shell that ignores SIGHUP is still ended and
// its terminal's metadata is on disk, and the program leaves with status 0 instead of dying of the
// signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "host/glib_glue.h"
#include "lib/read_file.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;
namespace fs = std::filesystem;

// Empty when the file cannot be read, as a /proc file is once its process has ended mid-read.
std::string content_of(const fs::path& file) { return quenda::read_file(file).value_or(""); }

// A folder under /tmp for one start of the program, removed at the end.
struct Home {
  fs::path path;
  Home() {
    char folder[] = "/tmp/quenda-quit-test-XXXXXX";
    path = ::mkdtemp(folder);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The real quenda-desktop on a home of its own, ended by `signal` once it has started.
TEST(Quit, a_signal_kills_the_program_without_its_exit) {
  for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    Home home;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    g_subprocess_launcher_setenv(launcher, "HOME", home.path.c_str(), TRUE);
    for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                           std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}}) {
      g_subprocess_launcher_setenv(launcher, variable, (home.path / folder).c_str(), TRUE);
    }
    host::glib::Error error;
    const char* argv[] = {QUENDA_DESKTOP_PROGRAM, nullptr};
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv, error.out());
    g_object_unref(launcher);
    ASSERT_NE(process, nullptr) << error.message();

    const fs::path log = data_folder(home.path) / "logs" / "app.log";
    const bool started = page_testing::spin_until([&] { return content_of(log).find(" iniciado, pid ") != std::string::npos; }, kPatience);
    if (started) ::kill(std::stoi(g_subprocess_get_identifier(process)), number);
    bool ended = false;
    g_subprocess_wait_async(process, nullptr, [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &ended);
    const bool finished = started && page_testing::spin_until([&] { return ended; }, kPatience);
    if (!finished) g_subprocess_force_exit(process);
    page_testing::spin_until([&] { return ended; }, kPatience);
    ASSERT_TRUE(started) << name << ": the program never logged its start";
    ASSERT_TRUE(finished) << name << ": the program did not end";
    EXPECT_TRUE(g_subprocess_get_if_exited(process)) << name << ": ended by the signal itself";
    if (g_subprocess_get_if_exited(process)) {
      EXPECT_EQ(g_subprocess_get_exit_status(process), 0) << name;
    }
    g_object_unref(process);
    const std::string said = content_of(log);
    EXPECT_NE(said.find(std::string("sinal ") + name + " recebido"), std::string::npos) << said;
    EXPECT_NE(said.find("saida pedida: encerrando browsers e terminais"), std::string::npos) << said;
  }
}

bool running(pid_t pid) {
  const std::string stat = content_of("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Last in this program: the signal ends the program window the tests share.
TEST(Quit, sigterm_leaves_a_shell_that_ignores_sighup_running_and_its_metadata_unwritten) {
  auto& window = program();
  const fs::path folder = window.home() / "teimoso";
  fs::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));
  ASSERT_TRUE(focus_terminal(window));
  const fs::path pids = window.home() / "pids";
  ASSERT_TRUE(window.type("trap '' HUP; (echo $$ > " + pids.string() + ".new; mv " + pids.string() + ".new " +
                              pids.string() + "); sleep 100",
                          {"Return"}));
  ASSERT_TRUE(page_testing::spin_until([&] { return !content_of(pids).empty(); }, kPatience));
  const pid_t shell = std::stoi(content_of(pids));
  // The shell's foreground job, to be ended by the test whatever the program does with it.
  std::vector<pid_t> children;
  ASSERT_TRUE(page_testing::spin_until(
      [&] {
        std::istringstream list(content_of("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children"));
        children.assign(std::istream_iterator<pid_t>(list), std::istream_iterator<pid_t>());
        return !children.empty();
      },
      kPatience));
  const fs::path terminals = data_folder(window.home()) / "terminals";

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(page_testing::spin_until([&] { return window.app().exited(); }, kPatience)) << "the signal did not run the exit";
  EXPECT_TRUE(page_testing::spin_until([&] { return !running(shell); }, kPatience)) << "the shell still runs";
  for (pid_t child : children) ::kill(child, SIGKILL);

  std::vector<std::string> metadata;
  for (const auto& entry : fs::directory_iterator(terminals)) {
    if (entry.path().extension() == ".json") metadata.push_back(content_of(entry.path()));
  }
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_NE(metadata.front().find(folder.string()), std::string::npos) << metadata.front();
}

}  // namespace
