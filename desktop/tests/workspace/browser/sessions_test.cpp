// Development-browser sessions over stand-in Chromiums: small shell programs that behave as a
// browser does (or fails to) at start, on SIGTERM and at exit, started, stopped and listed by the
// real manager with real processes, pipes and folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "temp_folder.h"
#include "i18n/catalog.h"
#include "support/headless_app.h"
#include "workspace/browser/manager.h"
#include "workspace/browser/owner.h"

namespace quenda::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string when the file is missing, so a comparison with expected text then fails
// instead of throwing.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The part every stand-in shares: it finds its profile among its arguments and keeps them there.
constexpr const char* kPrologue =
    "#!/bin/sh\n"
    "for a; do case $a in --user-data-dir=*) d=${a#--user-data-dir=};; esac; done\n"
    "printf '%s\\n' \"$@\" > \"$d/args\"\n";

using Folders = testing::TempFolder;

// Each test gets a new temporary tree and a new app. Managers are made inside the test bodies, as
// locals, and so are gone before the members of the fixture.
class BrowserSessions : public ::testing::Test {
 protected:
  BrowserSessions() {
    fs::create_directories(home());
    fs::create_directories(project());
    host::AppDirs dirs;
    dirs.home = home();
    dirs.data = folders_.root / "data";
    dirs.temp = folders_.root;
    app_ = std::make_shared<quenda::testing::HeadlessApp>(dirs);
  }

  fs::path home() const { return folders_.root / "home"; }
  fs::path project() const { return folders_.root / "project"; }
  // Not created by the fixture, so a test can tell from its absence that no start got as far as
  // launching.
  fs::path base() const { return folders_.root / "data" / "dev-browser"; }

  // A stand-in Chromium whose body follows the prologue.
  fs::path stand_in(const std::string& name, const std::string& body) {
    const fs::path program = folders_.root / "bin" / name;
    fs::create_directories(program.parent_path());
    // The stream has to be closed before the program is started, because Linux refuses to execute
    // a file that is still open for writing. Being unnamed, it closes at the end of this
    // statement.
    std::ofstream(program) << kPrologue << body;
    // A script needs the execute bit, which a newly written file does not have.
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  // A browser that announces its endpoint and runs until signalled.
  fs::path usual() {
    // `exec` puts `sleep` in the place of the shell, so the process id known to the manager is the
    // one that a SIGTERM ends directly. The port is mere text: nothing listens on it, so several
    // sessions can announce the same one.
    return stand_in("usual", "echo 'starting' >&2\n"
                             "echo 'DevTools listening on ws://127.0.0.1:4567/devtools/browser/b1' >&2\n"
                             "exec sleep 600\n");
  }

  std::unique_ptr<BrowserManager> manager(const fs::path& program, BrowserOptions options = {}) {
    // The program is handed over as the configured Chromium path, so a test needs no entry in
    // `places`.
    return std::make_unique<BrowserManager>(app_, base(), home(), program.string(), std::move(options));
  }

  BrowserStart request(const std::string& id) const {
    return {id, project().string(), std::nullopt, std::nullopt, "quenda://localhost", std::nullopt};
  }

  // The "browser://exit" payloads of that session so far.
  std::vector<host::Json> exits_of(const std::string& id) {
    // All payloads are collected, not just the first, so that tests can also prove there was
    // exactly one, or none.
    std::vector<host::Json> found;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "browser://exit" && payload["sessionId"] == id) found.push_back(payload);
    }
    return found;
  }
  // The exit is an event and not a result of the stop call, so it is polled for every 10 ms. After
  // 30 seconds without one the answer is null.
  host::Json wait_for_exit(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto found = exits_of(id); !found.empty()) return found.front();
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the app goes before the folders that its paths
  // point into.
  Folders folders_;
  std::shared_ptr<quenda::testing::HeadlessApp> app_;
};

// `ASSERT_` macros cannot be used in a function that returns a value. The failure is therefore
// recorded with its text first, and `std::get` then throws on the wrong alternative and ends the
// test.
BrowserSession started(std::variant<BrowserSession, std::string> outcome) {
  if (auto* failure = std::get_if<std::string>(&outcome)) ADD_FAILURE() << "start failed: " << *failure;
  return std::get<BrowserSession>(outcome);
}

TEST_F(BrowserSessions, start_records_the_session_claims_the_panels_and_stop_reports_the_end) {
  auto browsers = manager(usual());
  const BrowserSession session = started(browsers->start_session(request("s1")));
  EXPECT_EQ(session.port, 4567);
  EXPECT_EQ(session.ws_url, "ws://127.0.0.1:4567/devtools/browser/b1");
  EXPECT_TRUE(session.owns_project_panel);
  // The path is given to the session that owns the panel; the second session below gets none.
  EXPECT_EQ(session.port_file, project() / ".dev-browser-panel" / "port");
  EXPECT_TRUE(session.global_port);
  EXPECT_TRUE(fs::is_directory(session.downloads_dir));
  EXPECT_EQ(read(project() / ".dev-browser-panel" / "port"), "4567\n");
  const auto owner = read_owner_file(session.profile_dir / "owner.json");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->chromium_pid, session.pid);
  // The record must carry the start time of this very process, because the sweep compares the two
  // before it kills anything.
  EXPECT_EQ(owner->chromium_start, process_start_time(session.pid));
  const host::Json record = to_json(session);
  // The first 24 characters reach just past the second key. They show that the keys keep the order
  // in which they were written; sorted by name, `port` would come before `sessionId`.
  EXPECT_EQ(record.dump().substr(0, 24), "{\"sessionId\":\"s1\",\"port\"");
  EXPECT_EQ(record["portOwner"], "self");
  EXPECT_EQ(record["portOwnerSession"], nullptr);
  EXPECT_NE(read(session.profile_dir / "args").find("--window-size=1200,800\nabout:blank\n"), std::string::npos);

  // The live session is answered as it is, whatever else the second request asks.
  BrowserStart again = request("s1");
  // Neither value takes effect, since the browser of `s1` already runs; the same process id below
  // shows it.
  again.width = 5000;
  again.start_url = "http://localhost:1/";
  EXPECT_EQ(started(browsers->start_session(again)).pid, session.pid);

  // Another session on the project gets the folder of the first as "other".
  BrowserStart small = request("s2");
  // 100 by 100 is below the smallest window, so the browser must be started with 320 by 240
  // instead.
  small.width = 100;
  small.height = 100;
  const BrowserSession second = started(browsers->start_session(small));
  EXPECT_FALSE(second.owns_project_panel);
  // The second session still starts; it is merely told who holds the panel. The one in the home
  // folder belongs to `s1` as well, so `global_port` is false too.
  EXPECT_EQ(second.port_owner_session, "s1");
  EXPECT_EQ(second.port_file, std::nullopt);
  EXPECT_FALSE(second.global_port);
  EXPECT_NE(read(second.profile_dir / "args").find("--window-size=320,240\n"), std::string::npos);

  browsers->stop_session("s1", false);
  const host::Json exit = wait_for_exit("s1");
  EXPECT_EQ(exit["pid"], session.pid);
  // `sleep` does not catch SIGTERM, so it dies of the signal and has no exit code. A browser that
  // handles the signal and exits would report a code instead.
  EXPECT_EQ(exit["code"], nullptr);
  EXPECT_EQ(exit["signal"], SIGTERM);
  EXPECT_EQ(exit["stderrTail"], "starting\nDevTools listening on ws://127.0.0.1:4567/devtools/browser/b1\n");
  EXPECT_FALSE(fs::exists(project() / ".dev-browser-panel" / "port"));
  EXPECT_FALSE(fs::exists(home() / ".dev-browser-panel" / "owner.json"));
  EXPECT_FALSE(fs::exists(session.profile_dir / "owner.json"));
  EXPECT_TRUE(fs::is_directory(session.profile_dir)) << "a stop without purge keeps the profile";
  EXPECT_EQ(browsers->find_live_session("s1"), std::nullopt);

  browsers->stop_session("s2", true);
  wait_for_exit("s2");
  EXPECT_FALSE(fs::exists(base() / "s2"));
  // Counted at the very end, so a late second report for `s1`, for instance during the stop of
  // `s2`, would show up.
  EXPECT_EQ(exits_of("s1").size(), 1u);
}

TEST_F(BrowserSessions, list_is_in_byte_order_and_leaves_out_browsers_that_ended) {
  auto browsers = manager(usual());
  for (const char* id : {"ab", "B", "a"}) started(browsers->start_session(request(id)));
  std::vector<std::string> ids;
  for (const auto& session : browsers->list_sessions()) ids.push_back(session.session_id);
  // Byte order puts capitals first: `B` is 0x42 and `a` is 0x61. `a` comes before `ab` because a
  // prefix sorts first.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab"}));

  // Asked before the kill, because the process id is needed for the signal and the lookup finds
  // nothing afterwards.
  const auto a = browsers->find_live_session("a");
  ASSERT_TRUE(a);
  ::kill(-static_cast<pid_t>(a->pid), SIGKILL);
  // The manager did not cause this end and must still notice and report it.
  EXPECT_EQ(wait_for_exit("a")["signal"], SIGKILL);
  ids.clear();
  for (const auto& session : browsers->list_sessions()) ids.push_back(session.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "ab"}));
  EXPECT_EQ(browsers->find_live_session("a"), std::nullopt);
  // Its end was seen; a new start of the id runs a new browser on the same profile.
  const BrowserSession again = started(browsers->start_session(request("a")));
  EXPECT_NE(again.pid, a->pid);
  EXPECT_EQ(again.profile_dir, a->profile_dir);
  browsers->stop_all_sessions();
  EXPECT_TRUE(browsers->list_sessions().empty());
  // `a` is not counted here: it ended twice, once by the kill and once by the stop of its second
  // browser.
  for (const char* id : {"B", "ab"}) {
    wait_for_exit(id);
    EXPECT_EQ(exits_of(id).size(), 1u) << id;
  }
}

TEST_F(BrowserSessions, starts_of_one_id_at_once_run_one_browser) {
  auto browsers = manager(usual());
  // `std::launch::async` forces a thread of its own for each start. Under the default policy a
  // start could be put off until `get()`, and the two would run one after the other.
  auto first = std::async(std::launch::async, [&] { return browsers->start_session(request("same")); });
  auto second = std::async(std::launch::async, [&] { return browsers->start_session(request("same")); });
  const BrowserSession one = started(first.get());
  const BrowserSession two = started(second.get());
  EXPECT_EQ(one.pid, two.pid);
  browsers->stop_all_sessions();
  wait_for_exit("same");
  // Equal process ids show one answer for both callers; a single exit shows that no second browser
  // was started and quietly dropped.
  EXPECT_EQ(exits_of("same").size(), 1u);
}

TEST_F(BrowserSessions, a_browser_that_ignores_sigterm_is_killed_after_the_grace) {
  // An ignored signal stays ignored across exec, so each `sleep 1` shrugs off SIGTERM just like
  // the shell, and only SIGKILL ends the loop.
  auto browsers = manager(stand_in("stubborn", "trap '' TERM\n"
                                               "echo 'DevTools listening on ws://127.0.0.1:4568/devtools/browser/b' >&2\n"
                                               "while :; do sleep 1; done\n"));
  const BrowserSession session = started(browsers->start_session(request("stubborn")));
  const auto began = std::chrono::steady_clock::now();
  browsers->stop_session("stubborn", false);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(wait_for_exit("stubborn")["signal"], SIGKILL);
  // Informative only: the grace is what the stop waited for before it killed.
  std::printf("stop of a browser ignoring SIGTERM took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_FALSE(process_alive(session.pid));
}

TEST_F(BrowserSessions, failed_starts_answer_with_the_tail_and_leave_no_process) {
  struct Case {
    const char* name;
    const char* body;
    std::string detail;
  };
  // Three ways to fail: `silent` runs but names no endpoint, `exits-at-once` ends before naming
  // one, and `closes-stderr` goes on running with nothing left to read from it. All must lead to
  // the same message.
  const Case cases[] = {
      {"silent", "echo 'no endpoint here' >&2\nexec sleep 600\n", "no endpoint here"},
      {"exits-at-once", "echo 'fatal: cannot start' >&2\nexit 3\n", "fatal: cannot start"},
      {"closes-stderr", "echo 'closing' >&2\nexec 2>&-\nexec sleep 600\n", "closing"},
  };
  BrowserOptions options;
  options.endpoint_limit = 1s;
  for (const Case& c : cases) {
    auto browsers = manager(stand_in(c.name, c.body), options);
    const auto outcome = browsers->start_session(request(c.name));
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.name;
    EXPECT_EQ(std::get<std::string>(outcome), i18n::tr("native.error.chromiumTimeout", {{"detail", c.detail}}))
        << c.name;
    EXPECT_TRUE(browsers->list_sessions().empty()) << c.name;
    EXPECT_FALSE(fs::exists(base() / c.name / "profile" / "owner.json")) << c.name;
    // The caller already has the failure as its answer; an exit event would announce the end of a
    // session that never began.
    EXPECT_TRUE(exits_of(c.name).empty()) << c.name << ": a failed start reports no exit";
  }
}

TEST_F(BrowserSessions, endpoint_comes_from_the_active_port_file_or_after_bytes_that_are_not_utf8) {
  auto file_only = manager(stand_in("file-only", "printf '4570\\n/devtools/browser/f\\n' > \"$d/DevToolsActivePort\"\n"
                                                 "exec sleep 600\n"));
  const BrowserSession from_file = started(file_only->start_session(request("file-only")));
  EXPECT_EQ(from_file.ws_url, "ws://127.0.0.1:4570/devtools/browser/f");
  file_only->stop_all_sessions();

  // Octal 377 and 376 are the bytes 0xFF and 0xFE, which never occur in valid UTF-8. They come
  // before the endpoint line, so reading must go on past them.
  auto noisy = manager(stand_in("noisy", "printf 'bad \\377\\376 bytes\\n' >&2\n"
                                         "echo 'DevTools listening on ws://127.0.0.1:4571/devtools/browser/n' >&2\n"
                                         "exec sleep 600\n"));
  const BrowserSession after_noise = started(noisy->start_session(request("noisy")));
  EXPECT_EQ(after_noise.port, 4571);
  noisy->stop_all_sessions();
  // Each bad byte becomes one U+FFFD, written EF BF BD in UTF-8: two bytes in, two replacement
  // characters out. The tail can then be carried as JSON text.
  EXPECT_EQ(wait_for_exit("noisy")["stderrTail"],
            "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\nDevTools listening on ws://127.0.0.1:4571/devtools/browser/n\n");
}

TEST_F(BrowserSessions, requests_are_checked_before_anything_starts) {
  auto browsers = manager(usual());
  struct Case {
    BrowserStart request;
    std::string message;
  };
  const std::string refused_origin = i18n::tr("native.error.originRefused");
  // Each request has one fault, so the message shows which check refused it. Chromium takes its
  // allowed origins as a comma-separated list in which `*` admits all, hence the refusal of a
  // comma. A start URL becomes a command-line argument, and one beginning with `--` would be read
  // as a switch.
  const Case cases[] = {
      {{"a/b", project().string(), {}, {}, "quenda://localhost", {}}, i18n::tr("native.error.sessionIdInvalid")},
      {{"..", project().string(), {}, {}, "quenda://localhost", {}}, i18n::tr("native.error.sessionIdInvalid")},
      {{"s", project().string(), {}, {}, "http://localhost:1,*", {}}, refused_origin},
      {{"s", project().string(), {}, {}, "https://localhost:5173", {}}, refused_origin},
      {{"s", "proj", {}, {}, "quenda://localhost", {}}, i18n::tr("native.error.folderNotFoundPath", {{"path", "proj"}})},
      {{"s", (folders_.root / "none").string(), {}, {}, "quenda://localhost", {}},
       i18n::tr("native.error.folderNotFoundPath", {{"path", (folders_.root / "none").string()}})},
      {{"s", project().string(), {}, {}, "quenda://localhost", "--renderer-cmd-prefix=touch /tmp/x"},
       i18n::tr("native.error.argumentInvalid", {{"name", "startUrl"}})},
      {{"s", project().string(), {}, {}, "quenda://localhost", "javascript:alert(1)"},
       i18n::tr("native.error.argumentInvalid", {{"name", "startUrl"}})},
  };
  for (const Case& c : cases) {
    const auto outcome = browsers->start_session(c.request);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.request.session_id << " " << c.request.origin;
    EXPECT_EQ(std::get<std::string>(outcome), c.message);
  }
  // Even the base folder is missing, so the checks come before any folder is made.
  EXPECT_FALSE(fs::exists(base())) << "nothing was launched";

  // With no Chromium anywhere the answer says how to install one.
  BrowserOptions nowhere;
  // With no configured path and no places to look in, no program can be found, whatever is
  // installed on the machine.
  nowhere.places = {{}, {}, "", {}};
  auto without = std::make_unique<BrowserManager>(app_, base(), home(), std::nullopt, nowhere);
  const auto missing = without->start_session(request("s"));
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), i18n::tr("native.error.chromiumMissing"));
}

TEST_F(BrowserSessions, stop_without_a_browser_removes_only_the_ids_own_files) {
  auto browsers = manager(usual());
  const fs::path profile = base() / "old" / "profile";
  // The manager never started `old`; the folder merely looks like one from an earlier run. Writing
  // the record also creates the profile folder that the next checks need.
  ASSERT_EQ(write_owner_file(profile / "owner.json", Owner{1, 2, 3, "old", "", 1, std::nullopt}), std::nullopt);
  browsers->stop_session("old", false);
  EXPECT_FALSE(fs::exists(profile / "owner.json"));
  EXPECT_TRUE(fs::is_directory(profile));
  browsers->stop_session("old", true);
  EXPECT_FALSE(fs::exists(base() / "old"));
  // An id that would reach outside the base folder purges nothing.
  fs::create_directories(folders_.root / "data" / "keep");
  // From the base folder, `../keep` would lead exactly to the `keep` folder just made, so a purge
  // that followed the id would be seen.
  browsers->stop_session("../keep", true);
  EXPECT_TRUE(fs::is_directory(folders_.root / "data" / "keep"));
}

TEST_F(BrowserSessions, linked_panel_folder_is_not_written_through) {
  auto browsers = manager(usual());
  const fs::path elsewhere = folders_.root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, project() / ".dev-browser-panel");
  // The start succeeds even though the project's panel cannot be claimed; a panel is no condition
  // for running a browser.
  const BrowserSession session = started(browsers->start_session(request("linked")));
  EXPECT_FALSE(session.owns_project_panel);
  EXPECT_EQ(session.port_file, std::nullopt);
  // No owner is named, unlike in the case of a second session: the panel is unusable here, not
  // held by somebody.
  EXPECT_EQ(session.port_owner_session, std::nullopt);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  browsers->stop_all_sessions();
  wait_for_exit("linked");
  // Looked at again after the stop, because the release deals with the panel folder too and must
  // not follow the link either.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace quenda::browser
