// Owner files of development browsers and the start-up sweep, over real folders and real processes
// standing in for a crashed desktop's Chromium.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "workspace/browser/manager.h"
#include "workspace/browser/owner.h"

namespace quenda::browser {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string owner_json(std::uint32_t app_pid, std::uint32_t chromium_pid, const std::string& session,
                       const std::string& cwd) {
  return "{\n  \"appPid\": " + std::to_string(app_pid) + ",\n  \"chromiumPid\": " + std::to_string(chromium_pid) +
         ",\n  \"port\": 40123,\n  \"sessionId\": \"" + session + "\",\n  \"cwd\": \"" + cwd + "\",\n  \"pid\": " +
         std::to_string(app_pid) + "\n}";
}

// A process id that no process has: a child that has ended and been reaped.
std::uint32_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// A process in a group of its own whose command line names `marker`, like a browser started on a
// session's profile.
pid_t start_stand_in_browser(const std::string& marker) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    // The shell stays (it has more to run after the sleep), its command line holding the marker.
    ::execl("/bin/sh", "sh", "-c", "sleep 600; :", marker.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

struct Folders {
  fs::path root;
  Folders() {
    char pattern[] = "/tmp/quenda-browser-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~Folders() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

TEST(OwnerFile, lenient_reading_but_malformed_is_no_owner) {
  struct Case {
    const char* text;
    std::optional<Owner> owner;
  };
  const Case cases[] = {
      {"{}", Owner{}},
      {"{\"appPid\": 7, \"sessionId\": \"s\", \"extra\": [1]}", Owner{7, 0, 0, "s", "", std::nullopt}},
      {"{\"appPid\": 7, \"pid\": 7}  \n", Owner{7, 0, 0, "", "", 7}},
      {"{\"appPid\": 7, \"appPid\": 8}", std::nullopt},
      {"{\"port\": 70000}", std::nullopt},
      {"{\"appPid\": -1}", std::nullopt},
      {"{\"appPid\": \"7\"}", std::nullopt},
      {"{\"cwd\": 3}", std::nullopt},
      {"{} trailing", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_owner(c.text), c.owner) << c.text;
}

TEST(PanelRelease, only_the_owner_that_claimed_the_folder_releases_it) {
  Folders f;
  const fs::path panel = f.root / ".dev-browser-panel";
  write(panel / "owner.json", owner_json(100, 200, "s1", ""));
  write(panel / "port", "40123\n");
  release_panel_port(panel, "s1", 101);
  release_panel_port(panel, "s2", 100);
  EXPECT_TRUE(fs::exists(panel / "port"));
  EXPECT_TRUE(fs::exists(panel / "owner.json"));
  release_panel_port(panel, "s1", 100);
  EXPECT_FALSE(fs::exists(panel / "port"));
  EXPECT_FALSE(fs::exists(panel / "owner.json"));
  EXPECT_TRUE(fs::is_directory(panel));
}

TEST(BrowserSweep, crashed_desktops_sessions_are_cleaned_and_live_ones_left_alone) {
  Folders f;
  const fs::path base = f.root / "dev-browser";
  const fs::path home = f.root / "home";
  const fs::path project = f.root / "project";
  const std::uint32_t crashed = gone_pid();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto alive_other = static_cast<std::uint32_t>(::getppid());

  // A crashed desktop's session whose browser still runs on its profile.
  const fs::path orphan_profile = base / "orphan" / "profile";
  const pid_t orphan_browser = start_stand_in_browser("--user-data-dir=" + orphan_profile.string());
  write(orphan_profile / "owner.json", owner_json(crashed, orphan_browser, "orphan", project.string()));
  write(project / ".dev-browser-panel" / "owner.json", owner_json(crashed, orphan_browser, "orphan", ""));
  write(project / ".dev-browser-panel" / "port", "40123\n");
  write(home / ".dev-browser-panel" / "owner.json", owner_json(crashed, orphan_browser, "orphan", ""));
  write(home / ".dev-browser-panel" / "port", "40123\n");
  // A crashed desktop's session whose process id now belongs to an unrelated program.
  const fs::path reused_profile = base / "reused" / "profile";
  const pid_t unrelated = start_stand_in_browser("--something-else");
  write(reused_profile / "owner.json", owner_json(crashed, unrelated, "reused", ""));
  // Sessions of this desktop and of another running one.
  write(base / "mine" / "profile" / "owner.json", owner_json(self, gone_pid(), "mine", ""));
  write(base / "other" / "profile" / "owner.json", owner_json(alive_other, gone_pid(), "other", ""));
  // A session folder without an owner file, and a stray file.
  fs::create_directories(base / "bare" / "profile");
  write(base / "stray.txt", "x");

  sweep_stale_browser_sessions(base, home);

  int status = 0;
  ASSERT_EQ(::waitpid(orphan_browser, &status, 0), orphan_browser);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(orphan_profile / "owner.json"));
  EXPECT_TRUE(fs::is_directory(orphan_profile));
  EXPECT_FALSE(fs::exists(project / ".dev-browser-panel" / "port"));
  EXPECT_FALSE(fs::exists(home / ".dev-browser-panel" / "owner.json"));

  EXPECT_EQ(::waitpid(unrelated, &status, WNOHANG), 0) << "a program that is not the session's browser was killed";
  ::kill(-unrelated, SIGKILL);
  ::waitpid(unrelated, nullptr, 0);
  EXPECT_FALSE(fs::exists(reused_profile / "owner.json"));

  EXPECT_TRUE(fs::exists(base / "mine" / "profile" / "owner.json"));
  EXPECT_TRUE(fs::exists(base / "other" / "profile" / "owner.json"));
}

TEST(BrowserSweep, missing_base_folder_is_nothing_to_do) {
  Folders f;
  sweep_stale_browser_sessions(f.root / "none", f.root);
  EXPECT_FALSE(fs::exists(f.root / "none"));
}

TEST(BrowserManager, chosen_chromium_path_is_replaced_whole) {
  BrowserManager manager({}, "/base", "/home", "/opt/chromium");
  EXPECT_EQ(manager.configured_chromium_path(), "/opt/chromium");
  manager.set_chromium_path(std::nullopt);
  EXPECT_EQ(manager.configured_chromium_path(), std::nullopt);
}

}  // namespace
}  // namespace quenda::browser
