// Owner files of development browsers and the start-up sweep, over real folders and real processes
// standing in for a crashed desktop's Chromium.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "temp_folder.h"
#include "workspace/browser/manager.h"
#include "workspace/browser/owner.h"

namespace quenda::browser {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so a test can name a deep path in one call, and cuts an
// existing file to nothing. The unnamed stream closes at the end of the statement, so the bytes
// are in place before the next line runs.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here; the tests ask `fs::exists` where the difference matters.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Put together by hand instead of through `write_owner_file`, so the reader meets text that its
// own writer did not produce. `app_pid` fills both `appPid` and `pid`, and `chromiumStartTime` is
// left out. Nothing is escaped: `session` and `cwd` must hold no quotes or backslashes.
std::string record_text(std::uint32_t app_pid, std::uint32_t chromium_pid, const std::string& session,
                       const std::string& cwd) {
  return "{\n  \"appPid\": " + std::to_string(app_pid) + ",\n  \"chromiumPid\": " + std::to_string(chromium_pid) +
         ",\n  \"port\": 40123,\n  \"sessionId\": \"" + session + "\",\n  \"cwd\": \"" + cwd + "\",\n  \"pid\": " +
         std::to_string(app_pid) + "\n}";
}

// A process id that no process has: a child that has ended and been reaped.
std::uint32_t gone_pid() {
  // Reaping matters as much as ending: an ended child stays a zombie, and its id stays taken,
  // until `waitpid` collects it. The kernel may later hand the freed id to a new process, so the
  // tests use it soon after.
  const pid_t child = ::fork();
  // `_exit` skips the exit handlers and stdio buffers that the child copied from the test program;
  // a plain `exit` could run or print them twice.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// A process in a group of its own whose command line names `marker`, like a browser started on a
// session's profile.
pid_t start_stand_in_browser(const std::string& marker) {
  // Parent and child both call `setpgid`, so the group exists whichever of them runs first. The
  // group lets a test end the shell and its `sleep` together by signalling the negative id. The
  // marker becomes the shell's `$0`, which changes nothing in what it runs.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    // The shell stays (it has more to run after the sleep), its command line holding the marker.
    ::execl("/bin/sh", "sh", "-c", "sleep 600; :", marker.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(child, child);
  // Once its command line is the shell's, the stand-in is what the sweep will look at.
  for (int tries = 0; tries < 5000; ++tries) {
    // Until the exec, this file still shows the test program's own command line. Arguments are
    // separated by NUL bytes, but the marker is a single argument, so `find` meets it unbroken.
    // After 5000 tries of about 1 ms the loop gives up without failing the test.
    if (read("/proc/" + std::to_string(child) + "/cmdline").find(marker) != std::string::npos) break;
    ::usleep(1000);
  }
  return child;
}

using Folders = testing::TempFolder;

// A key that is absent takes its default and an unknown key is passed over, but one bad value
// refuses the whole record instead of being dropped alone.
TEST(OwnerFile, lenient_reading_but_malformed_is_no_owner) {
  struct Case {
    const char* text;
    // `std::nullopt` means the text is refused; `Owner{}` is an accepted record in which nothing
    // is set, as for `{}`.
    std::optional<Owner> owner;
  };
  // The refused texts differ in one point each: 70000 is above 65535, the highest port; -1 and -5
  // are negative where an unsigned number is needed; a repeated key is refused even though its
  // last value would be valid. White space after the object is accepted, other text is not.
  const Case cases[] = {
      {"{}", Owner{}},
      {"{\"appPid\": 7, \"sessionId\": \"s\", \"extra\": [1]}", Owner{7, 0, 0, "s", "", std::nullopt, std::nullopt}},
      {"{\"appPid\": 7, \"pid\": 7}  \n", Owner{7, 0, 0, "", "", 7, std::nullopt}},
      {"{\"chromiumStartTime\": 5}", Owner{0, 0, 0, "", "", std::nullopt, 5}},
      {"{\"chromiumStartTime\": -5}", std::nullopt},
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

// Session id and desktop process id must both match the record before anything is removed.
TEST(PanelRelease, only_the_owner_that_claimed_the_folder_releases_it) {
  Folders f;
  const fs::path panel = f.root / ".dev-browser-panel";
  write(panel / "owner.json", record_text(100, 200, "s1", ""));
  write(panel / "port", "40123\n");
  // First the right session with the wrong process id (101 instead of 100), then the right process
  // id with the wrong session. Neither half is enough, so both files must still be there.
  release_panel_port(panel, "s1", 101);
  release_panel_port(panel, "s2", 100);
  EXPECT_TRUE(fs::exists(panel / "port"));
  EXPECT_TRUE(fs::exists(panel / "owner.json"));
  release_panel_port(panel, "s1", 100);
  EXPECT_FALSE(fs::exists(panel / "port"));
  EXPECT_FALSE(fs::exists(panel / "owner.json"));
  // Release takes away the two files and leaves the folder, which may also hold `downloads`.
  EXPECT_TRUE(fs::is_directory(panel));
}

TEST(BrowserSweep, crashed_desktops_sessions_are_cleaned_and_live_ones_left_alone) {
  Folders f;
  const fs::path base = f.root / "dev-browser";
  const fs::path home = f.root / "home";
  const fs::path project = f.root / "project";
  const std::uint32_t crashed = gone_pid();
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The parent process is alive and has an id other than this program's, which is all that another
  // running desktop needs here.
  const auto alive_other = static_cast<std::uint32_t>(::getppid());

  // A crashed desktop's session whose browser still runs on its profile.
  const fs::path orphan_profile = base / "orphan" / "profile";
  // The browser starts before its record is written because the record needs its process id. Its
  // command line names the session's profile folder; that of `unrelated` below does not, and that
  // decides which of the two is killed.
  const pid_t orphan_browser = start_stand_in_browser("--user-data-dir=" + orphan_profile.string());
  // The record's `cwd` is how the sweep gets to the project's panel folder, since its arguments
  // name just the base and home folders.
  write(orphan_profile / "owner.json", record_text(crashed, orphan_browser, "orphan", project.string()));
  write(project / ".dev-browser-panel" / "owner.json", record_text(crashed, orphan_browser, "orphan", ""));
  write(project / ".dev-browser-panel" / "port", "40123\n");
  write(home / ".dev-browser-panel" / "owner.json", record_text(crashed, orphan_browser, "orphan", ""));
  write(home / ".dev-browser-panel" / "port", "40123\n");
  // A crashed desktop's session whose process id now belongs to an unrelated program.
  const fs::path reused_profile = base / "reused" / "profile";
  const pid_t unrelated = start_stand_in_browser("--something-else");
  write(reused_profile / "owner.json", record_text(crashed, unrelated, "reused", ""));
  // Sessions of this desktop and of another running one.
  write(base / "mine" / "profile" / "owner.json", record_text(self, gone_pid(), "mine", ""));
  // The browsers in these two records are gone, so it is the living desktop process that has to
  // keep the records in place.
  write(base / "other" / "profile" / "owner.json", record_text(alive_other, gone_pid(), "other", ""));
  // A session folder without an owner file, and a stray file.
  fs::create_directories(base / "bare" / "profile");
  // Neither entry gives the sweep a record to read; it must pass over both and still deal with the
  // other sessions.
  write(base / "stray.txt", "x");

  sweep_stale_browser_sessions(base, home);

  int status = 0;
  // Waits until the orphan has ended and reaps it. Had the sweep spared it, the wait would last
  // until the shell's own end after 600 seconds, and the signal check below would then fail.
  ASSERT_EQ(::waitpid(orphan_browser, &status, 0), orphan_browser);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(orphan_profile / "owner.json"));
  EXPECT_TRUE(fs::is_directory(orphan_profile));
  EXPECT_FALSE(fs::exists(project / ".dev-browser-panel" / "port"));
  EXPECT_FALSE(fs::exists(home / ".dev-browser-panel" / "owner.json"));

  // With `WNOHANG`, 0 means the child has not ended; its own id would mean that it has. The test
  // then kills the whole group, so the shell's `sleep` goes too.
  EXPECT_EQ(::waitpid(unrelated, &status, WNOHANG), 0) << "a program that is not the session's browser was killed";
  ::kill(-unrelated, SIGKILL);
  ::waitpid(unrelated, nullptr, 0);
  // The record goes although the process it names is alive, because that process is not the
  // session's browser.
  EXPECT_FALSE(fs::exists(reused_profile / "owner.json"));

  EXPECT_TRUE(fs::exists(base / "mine" / "profile" / "owner.json"));
  EXPECT_TRUE(fs::exists(base / "other" / "profile" / "owner.json"));
}

TEST(BrowserSweep, missing_base_folder_is_nothing_to_do) {
  Folders f;
  sweep_stale_browser_sessions(f.root / "none", f.root);
  // Looking for sessions must not create the folder that is looked in.
  EXPECT_FALSE(fs::exists(f.root / "none"));
}

TEST(OwnerFile, written_as_two_space_json_without_final_newline_and_read_back) {
  Folders f;
  const Owner owner{100, 200, 40123, "s1", "/p", 100, 987654};
  const fs::path file = f.root / "a" / "b" / "owner.json";
  // Folders `a` and `b` do not exist yet, so the writer has to create them. Its optional result
  // carries the failure: `nullopt` is success.
  ASSERT_EQ(write_owner_file(file, owner), std::nullopt);
  // Compared byte for byte, so key order, indentation and the absence of a final newline are all
  // fixed by this test.
  EXPECT_EQ(read(file),
            "{\n  \"appPid\": 100,\n  \"chromiumPid\": 200,\n  \"port\": 40123,\n  \"sessionId\": \"s1\",\n"
            "  \"cwd\": \"/p\",\n  \"pid\": 100,\n  \"chromiumStartTime\": 987654\n}");
  EXPECT_EQ(read_owner_file(file), owner);
  // A record without the start time, as older versions write it, reads with none.
  write(file, record_text(100, 200, "s1", "/p"));
  EXPECT_EQ(read_owner_file(file), (Owner{100, 200, 40123, "s1", "/p", 100, std::nullopt}));
}

TEST(OwnerFile, link_or_fifo_in_place_of_the_file_is_no_owner) {
  Folders f;
  write(f.root / "outside.json", record_text(100, 200, "s1", ""));
  fs::create_directories(f.root / "profile");
  fs::create_symlink(f.root / "outside.json", f.root / "profile" / "owner.json");
  // The link's target is a well-formed record, so `nullopt` here comes from the link and not from
  // the content.
  EXPECT_EQ(read_owner_file(f.root / "profile" / "owner.json"), std::nullopt);
  ASSERT_EQ(::mkfifo((f.root / "fifo.json").c_str(), 0600), 0);
  // An ordinary open of a FIFO for reading blocks until a writer appears. None does here, so a
  // reader that waited would hang the test.
  EXPECT_EQ(read_owner_file(f.root / "fifo.json"), std::nullopt);
}

TEST(PanelClaim, held_only_while_another_owner_lives) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto alive = static_cast<std::uint32_t>(::getppid());
  struct Case {
    const char* name;
    std::string existing;  // empty: no owner.json
    bool held;
  };
  const std::uint32_t gone = gone_pid();
  // In each held case one living process is enough: the other desktop, the recorded Chromium or
  // the recorded `pid`. The same session on the same desktop may claim again even while its
  // recorded Chromium lives, and a malformed record holds nothing.
  const Case cases[] = {
      {"no owner file", "", false},
      {"another session, every process gone, no pid", "{\"appPid\": " + std::to_string(gone) +
                                                          ", \"chromiumPid\": " + std::to_string(gone) +
                                                          ", \"sessionId\": \"s2\"}", false},
      {"empty record", "{}", false},
      {"same session, same desktop, alive", record_text(self, alive, "s1", ""), false},
      {"same session, another live desktop", record_text(alive, gone, "s1", ""), true},
      {"another session whose chromium lives", "{\"appPid\": " + std::to_string(gone) + ", \"chromiumPid\": " +
                                                   std::to_string(alive) + ", \"sessionId\": \"s2\"}", true},
      {"another session whose pid lives", "{\"appPid\": " + std::to_string(gone) + ", \"pid\": " +
                                              std::to_string(alive) + ", \"sessionId\": \"s2\"}", true},
      {"malformed", "{\"appPid\": \"x\"}", false},
  };
  for (const Case& c : cases) {
    Folders f;
    const fs::path panel = f.root / ".dev-browser-panel";
    // Without a record the panel folder does not exist either, so that case also covers a claim
    // that has to create it.
    if (!c.existing.empty()) write(panel / "owner.json", c.existing);
    const Owner owner{self, 4242, 40123, "s1", "/p", self, std::nullopt};
    const PanelClaim claim = claim_panel_port(panel, owner);
    if (c.held) {
      EXPECT_TRUE(std::holds_alternative<Held>(claim)) << c.name;
      // A refused claim must leave the other owner's record exactly as it was.
      EXPECT_EQ(read(panel / "owner.json"), c.existing) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<Claimed>(claim)) << c.name;
      EXPECT_EQ(read(panel / "port"), "40123\n") << c.name;
      EXPECT_EQ(read_owner_file(panel / "owner.json"), owner) << c.name;
    }
  }
}

TEST(PanelClaim, nothing_is_written_through_a_link) {
  Folders f;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const Owner owner{self, 4242, 40123, "s1", "/p", self, std::nullopt};
  // A linked panel folder is refused and the folder it points at stays empty.
  const fs::path elsewhere = f.root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(f.root / "linked");
  fs::create_directory_symlink(elsewhere, f.root / "linked" / ".dev-browser-panel");
  // A refused link is `ClaimFailed`, not `Held`: no other owner is involved.
  const PanelClaim refused = claim_panel_port(f.root / "linked" / ".dev-browser-panel", owner);
  EXPECT_TRUE(std::holds_alternative<ClaimFailed>(refused));
  make_panel_downloads(f.root / "linked" / ".dev-browser-panel");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A linked `port` and `owner.json` are replaced by files; their targets keep their bytes.
  const fs::path panel = f.root / "real" / ".dev-browser-panel";
  fs::create_directories(panel);
  write(f.root / ".bashrc", "keep");
  // Both links lead to the same outside file, so one look at `.bashrc` covers both writes. Opening
  // either name for writing in the ordinary way would follow the link and overwrite it.
  fs::create_symlink(f.root / ".bashrc", panel / "port");
  fs::create_symlink(f.root / ".bashrc", panel / "owner.json");
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim_panel_port(panel, owner)));
  EXPECT_EQ(read(f.root / ".bashrc"), "keep");
  EXPECT_FALSE(fs::is_symlink(panel / "port"));
  EXPECT_EQ(read(panel / "port"), "40123\n");
  make_panel_downloads(panel);
  EXPECT_TRUE(fs::is_directory(panel / "downloads"));
  // Release removes the files, never what a link would point at.
  release_panel_port(panel, "s1", self);
  EXPECT_FALSE(fs::exists(panel / "port"));
  EXPECT_EQ(read(f.root / ".bashrc"), "keep");
}

TEST(BrowserSweep, signals_only_the_process_the_record_names) {
  Folders f;
  const fs::path base = f.root / "dev-browser";
  const std::uint32_t crashed = gone_pid();
  // All three command lines name the right profile, so that check alone would let all three be
  // killed. The start time and the session id in the record must agree as well.
  struct Case {
    const char* folder;
    const char* session;  // as the record names it
    bool right_start;     // the record's start time is the process's own
    bool killed;
  };
  // The second record is one unit off the real start time, as when a process id has passed to a
  // later process. The third lies in `copied-record` but names `someone-else`, so folder and
  // session disagree.
  const Case cases[] = {
      {"started-then", "started-then", true, true},
      {"started-other-time", "started-other-time", false, false},
      {"copied-record", "someone-else", true, false},
  };
  std::vector<pid_t> browsers;
  for (const Case& c : cases) {
    const fs::path profile = base / c.folder / "profile";
    const pid_t browser = start_stand_in_browser("--user-data-dir=" + profile.string());
    browsers.push_back(browser);
    std::optional<std::uint64_t> start;
    // A start time may not be readable at once, so the question is repeated up to 1000 times
    // before the test gives up.
    for (int tries = 0; tries < 1000 && !start; ++tries) start = process_start_time(static_cast<std::uint32_t>(browser));
    ASSERT_TRUE(start);
    const Owner owner{crashed, static_cast<std::uint32_t>(browser), 40123, c.session, "", crashed,
                      c.right_start ? *start : *start + 1};
    ASSERT_EQ(write_owner_file(profile / "owner.json", owner), std::nullopt);
  }
  sweep_stale_browser_sessions(base, f.root);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    int status = 0;
    if (cases[i].killed) {
      // The killed child is awaited with a blocking wait, while the spared ones below are asked
      // with `WNOHANG`, where 0 means still running.
      ASSERT_EQ(::waitpid(browsers[i], &status, 0), browsers[i]) << cases[i].folder;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << cases[i].folder;
    } else {
      EXPECT_EQ(::waitpid(browsers[i], &status, WNOHANG), 0) << cases[i].folder << " was signalled";
      ::kill(-browsers[i], SIGKILL);
      ::waitpid(browsers[i], nullptr, 0);
    }
    // Killed or spared, no record outlives the sweep, because the desktop that all three name is
    // gone.
    EXPECT_FALSE(fs::exists(base / cases[i].folder / "profile" / "owner.json")) << cases[i].folder;
  }
}

TEST(BrowserManager, chosen_chromium_path_is_replaced_whole) {
  BrowserManager manager({}, "/base", "/home", "/opt/chromium");
  EXPECT_EQ(manager.configured_chromium_path(), "/opt/chromium");
  // `nullopt` clears the earlier choice; it does not mean "leave as it is".
  manager.set_chromium_path(std::nullopt);
  EXPECT_EQ(manager.configured_chromium_path(), std::nullopt);
}

}  // namespace
}  // namespace quenda::browser
