// The usage bar's native side behind the real page: the page reads the accounts of the home
// folder through notch_state, and hears "notch://sessions" once a session file names the `sleep`
// started in one of its terminals; a session of the bar brings a minimised window back on that
// terminal; Ctrl+Shift+A folds the bar through the native store, which keeps the choice.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;
namespace fs = std::filesystem;

// Parent folders are made first because an ofstream does not create them. An existing file is
// replaced, and the temporary stream closes at the end of its statement, so the text has left the
// stream's buffer when this returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// ~/.claude, ~/.claude-Work (with its credentials) and ~/.codex: the accounts claude,
// claude-work and codex.
void agent_folders(const fs::path& home) {
  fs::create_directories(home / ".claude" / "projects");
  write(home / ".claude-Work" / ".credentials.json", "{}");
  fs::create_directories(home / ".claude-Work" / "sessions");
  write(home / ".codex" / "auth.json", "{}");
}

TEST(UsageBarWindow, the_page_gets_the_accounts_then_the_session_of_a_terminals_sleep) {
  auto& window = program({.prepare = agent_folders});
  // The comparison is on a JSON array, so the order of the accounts counts as well as their ids;
  // the folder .claude-Work is expected under the lower-case id claude-work.
  EXPECT_EQ(window.page("const state = await window.__QUENDA_HOST__.invoke('notch_state');"
                        "return state.allProfiles.map((p) => p.id);"),
            Json::array({"claude", "claude-work", "codex"}));
  // The listener is in place before the session file is written below, so the event that file
  // causes cannot be missed. Payloads gather in a window global because the later wait runs as a
  // separate script in the page.
  ASSERT_TRUE(window.page("window.__notchFeeds = [];"
                          "await window.__QUENDA_HOST__.listen('notch://sessions', (e) => "
                          "window.__notchFeeds.push(e.payload ?? e));"
                          "return true;") == true);

  const fs::path folder = window.home() / "work";
  fs::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));
  ASSERT_TRUE(focus_terminal(window));
  const fs::path pid_file = window.home() / "sleep.pid";
  // The shell writes the background job's pid before it echoes, so the marker on screen means the
  // file is ready to read. The typed text holds STARTED-$((6*7)) and only the output holds
  // STARTED-42, so the terminal's echo of the command cannot satisfy the wait.
  ASSERT_TRUE(window.type("sleep 600 & echo $! > " + pid_file.string() + "; echo STARTED-$((6*7))", {"Return"}));
  wait_for_line(window, "STARTED-42");
  std::string pid;
  std::ifstream(pid_file) >> pid;
  // std::stoi throws on an empty string, so the test stops here when no pid was read.
  ASSERT_FALSE(pid.empty());

  // The file ties the running sleep to claude-work. With pid 4321 the feed must list the id
  // claude-work.4321, and a string ptyTag on that entry shows it was matched to a terminal.
  write(window.home() / ".claude-Work" / "sessions" / "x.json",
        Json({{"pid", std::stoi(pid)}, {"cwd", folder.string()}}).dump());
  EXPECT_TRUE(window.wait_in_page("window.__notchFeeds.some((f) => (f.byProfile?.['claude-work'] ?? [])"
                                  ".some((s) => s.id === 'claude-work." + pid + "' && typeof s.ptyTag === 'string'))"))
      << window.page("return JSON.stringify(window.__notchFeeds)");
  ::kill(std::stoi(pid), SIGKILL);
}

// Whether the X server draws the main window: a window manager minimising a window unmaps it.
bool viewable(ProgramWindow& window) {
  // X reports IsViewable only when the window and all its ancestors are mapped, so an unmapped
  // main window gives false.
  const ToolRun info = run_tool({"xwininfo", "-id", window.xid()}, {}, true);
  return info.ok && info.output.find("Map State: IsViewable") != std::string::npos;
}

// Builds a page expression, not a result. Dumping the path as JSON quotes and escapes it for
// JavaScript, and with no terminal shown the optional chaining gives undefined, which equals no
// path.
std::string shown_path_is(const fs::path& folder) {
  return "document.querySelector('#view-terminais .terminais-work .terminais-work__path')?.title === " +
         Json(folder.string()).dump();
}

// The checks require notch_focus_session to make the window viewable again and to switch from the
// other terminal to the agent's.
TEST(UsageBarWindow, a_session_of_the_bar_leaves_the_window_minimised_or_shows_another_terminal) {
  auto& window = program({.prepare = agent_folders});
  // The agent's terminal first, then another one, which is shown.
  const fs::path agent = window.home() / "agent";
  const fs::path other = window.home() / "other";
  fs::create_directories(agent);
  fs::create_directories(other);
  ASSERT_TRUE(open_session_through_picker(window, agent));
  ASSERT_TRUE(focus_terminal(window));
  const fs::path pid_file = window.home() / "agent.pid";
  ASSERT_TRUE(window.type("sleep 600 & echo $! > " + pid_file.string() + "; echo AGENT-$((6*7))", {"Return"}));
  wait_for_line(window, "AGENT-42");
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(open_session_through_picker(window, other));
  // The other folder must be on show first; otherwise the final check on the agent's path could
  // pass without any switch.
  ASSERT_TRUE(window.wait_in_page(shown_path_is(other)));

  const std::string session_id = "claude-work." + pid;
  write(window.home() / ".claude-Work" / "sessions" / "agent.json",
        Json({{"pid", std::stoi(pid)}, {"cwd", agent.string()}}).dump());
  // Focusing by id needs the session to be known and linked to its terminal, so the state is
  // polled until the entry carries a ptyTag.
  ASSERT_TRUE(window.wait_in_page("(await window.__QUENDA_HOST__.invoke('notch_state')).sessions?.['claude-work']"
                                  "?.some((s) => s.id === " + Json(session_id).dump() + " && s.ptyTag)"))
      << "the feed never named the agent's session";

  // Minimised as a window manager does it: the window is unmapped, and GTK takes it as iconified.
  gtk_window_iconify(window.app().window("main")->gtk_window());
  ASSERT_TRUE(run_tool({"xdotool", "windowunmap", "--sync", window.xid()}).ok);
  ASSERT_TRUE(page_testing::spin_until([&] { return !viewable(window); }, kPatience));

  EXPECT_EQ(window.page("return await window.__QUENDA_HOST__.invoke('notch_focus_session', {sessionId: " +
                        Json(session_id).dump() + "})"),
            true);
  EXPECT_TRUE(page_testing::spin_until([&] { return viewable(window); }, kPatience)) << "the window stayed minimised";
  EXPECT_TRUE(window.wait_in_page(shown_path_is(agent))) << "the window did not show the agent's terminal";
  ::kill(std::stoi(pid), SIGKILL);
}

// A file that does not exist yet reads as an empty string.
std::string preferences_text(ProgramWindow& window) {
  std::ifstream in(window.home() / "config" / "br.com.halvert.quenda" / "preferences.json");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parsing without exceptions turns empty or half-written text into a non-object, which gives ""
// here, so callers can keep polling while the file is being saved. {"notch":{"visibility":"open"}}
// gives "open".
std::string stored_visibility(ProgramWindow& window) {
  const Json prefs = Json::parse(preferences_text(window), nullptr, false);
  return prefs.is_object() && prefs.contains("notch") && prefs["notch"].value("visibility", Json()).is_string()
             ? prefs["notch"]["visibility"].get<std::string>()
             : "";
}

TEST(UsageBarWindow, ctrl_shift_a_leaves_the_bar_or_forgets_the_choice) {
  auto& window = program({.prepare = agent_folders});
  // The shortcut toggles, so the bar has to start open for the first press to mean folding.
  ASSERT_TRUE(window.wait_in_page("document.querySelector('aside.notch:not(.is-collapsed) .notch-cell') !== null"))
      << "the usage bar is not drawn open";
  // Takes the focus off any page element, so the shortcut is not typed into a field.
  ASSERT_TRUE(window.page("document.activeElement?.blur(); return true;") == true);

  ASSERT_TRUE(window.type("", {"ctrl+shift+a"}));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('aside.notch.is-collapsed .notch-dot') !== null"))
      << "Ctrl+Shift+A did not fold the bar";
  // The page's class and the saved file are checked separately: the first shows the bar folded,
  // the second that the choice reached preferences.json.
  EXPECT_TRUE(page_testing::spin_until([&] { return stored_visibility(window) == "collapsed"; }, kPatience))
      << preferences_text(window);

  ASSERT_TRUE(window.type("", {"ctrl+shift+a"}));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('aside.notch:not(.is-collapsed) .notch-cell') !== null"))
      << "a second Ctrl+Shift+A did not open the bar again";
  // The second press must overwrite the stored "collapsed" with "open", not just redraw the bar.
  EXPECT_TRUE(page_testing::spin_until([&] { return stored_visibility(window) == "open"; }, kPatience))
      << preferences_text(window);
}

}  // namespace
