// Floods of output through the real window: a shell's output reaches the screen whole while the
// page acknowledges it straight back to the session, a page that stops acknowledging holds the
// shell at the flow-control limit and lets it go again, a reload mid-flood replays without gap or
// duplicate, a web process that dies mid-flood leaves the session to be attached again, and a
// flood in one session does not keep another from echoing what is typed.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"
#include "workspace/terminal/manager.h"

namespace {

using namespace window_testing;
using quenda::terminal::OutputState;
using quenda::terminal::TerminalManager;
using quenda::terminal::ViewOwner;

constexpr ViewOwner kDesktop = ViewOwner::desktop();
// How long a whole flood may take to reach the screen on a machine busy with other work.
constexpr std::chrono::minutes kFloodPatience{6};

TerminalManager& terminals(ProgramWindow& window) { return *window.app().state<TerminalManager>(); }

// The output of the newest session: the one the test just opened.
std::shared_ptr<OutputState> newest_output(ProgramWindow& window) {
  const auto sessions = terminals(window).list();
  if (sessions.empty()) return nullptr;
  auto found = terminals(window).find(sessions.back().id);
  return found.ok() ? found.value().output : nullptr;
}

// The web process of this program's window: the one child WebKit named so.
pid_t web_process() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    pid_t parent = 0;
    const std::string rest = line.substr(close + 4);  // ") S " before the parent
    std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (parent == getpid()) return pid;
  }
  return 0;
}

// Whether `screen` ends, before the prompt, with the `count` lines up to `last` of `seq`, each once.
bool ends_with_sequence(const std::vector<std::string>& screen, long last, int count) {
  auto at = std::find(screen.begin(), screen.end(), std::to_string(last));
  if (at == screen.end() || std::count(screen.begin(), screen.end(), std::to_string(last)) != 1) return false;
  const auto end = at - screen.begin();
  if (end + 1 < count) return false;
  for (int i = 0; i < count; ++i) {
    if (screen[static_cast<std::size_t>(end - i)] != std::to_string(last - i)) return false;
  }
  return true;
}

// A shell of its own for each test, in a folder of its own, cleared and ready for a command.
std::shared_ptr<OutputState> open_shell(ProgramWindow& window, const std::string& name) {
  const auto folder = window.home() / name;
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(open_session_through_picker(window, folder));
  EXPECT_TRUE(focus_terminal(window));
  EXPECT_TRUE(window.type("clear; echo PRONTO-$((6*7))", {"Return"}));
  // Another session may be flooding the page meanwhile.
  const auto screen = wait_for_line(window, "PRONTO-42", kFloodPatience);
  EXPECT_NE(std::find(screen.begin(), screen.end(), "PRONTO-42"), screen.end()) << describe(screen);
  return newest_output(window);
}

// Types `command` into the shown shell and waits until it floods: until the session holds more
// output than the typing's echo could have made.
bool start_flood(ProgramWindow& window, const std::shared_ptr<OutputState>& output, const std::string& command) {
  return window.type(command, {"Return"}) &&
         page_testing::spin_until([&] { return output->ring_snapshot().size() >= 128 * 1024; }, kPatience);
}

bool acknowledged_everything(const std::shared_ptr<OutputState>& output) {
  return page_testing::spin_until([&] { return output->unacknowledged(kDesktop) == 0u; }, kPatience);
}

TEST(TerminalFlood, three_hundred_thousand_lines_reach_the_screen_whole_and_every_byte_is_acknowledged) {
  auto& window = program();
  auto output = open_shell(window, "enchente");
  ASSERT_TRUE(output);
  ASSERT_TRUE(window.type("seq 1 300000", {"Return"}));
  const auto screen = wait_for_line(window, "300000", kFloodPatience);
  EXPECT_TRUE(ends_with_sequence(screen, 300000, 20)) << describe(screen);
  EXPECT_TRUE(acknowledged_everything(output)) << "the page left " << output->unacknowledged(kDesktop).value_or(0)
                                               << " bytes unacknowledged";
}

TEST(TerminalFlood, page_that_stops_acknowledging_holds_the_shell_over_512k_and_lets_it_go_at_128k) {
  auto& window = program();
  auto output = open_shell(window, "parada");
  ASSERT_TRUE(output);
  const auto stalls_before = output->flow_record().stalls;
  const pid_t page = web_process();
  ASSERT_GT(page, 0) << "no web process of this window";
  // The page, and with it its acknowledgements, stops while the shell floods.
  ASSERT_TRUE(start_flood(window, output, "seq 1 300000"));
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  const bool held = page_testing::spin_until([&] { return output->flow_record().waiting; }, kPatience);
  const auto unacked = output->unacknowledged(kDesktop).value_or(0);
  ASSERT_EQ(kill(page, SIGCONT), 0);
  ASSERT_TRUE(held) << "the session never held the shell back";
  EXPECT_GT(unacked, quenda::terminal::kUnackedLimit);
  EXPECT_LE(unacked, quenda::terminal::kUnackedLimit + 65'536) << "the session sent on past the limit";
  const auto screen = wait_for_line(window, "300000", kFloodPatience);
  EXPECT_TRUE(ends_with_sequence(screen, 300000, 20)) << describe(screen);
  const auto record = output->flow_record();
  EXPECT_GT(record.stalls, stalls_before);
  // Short of the longest wait, only an acknowledgement down to the wake point lets the shell go.
  if (!record.resumed_at_time_limit) {
    EXPECT_LE(record.resumed_with, quenda::terminal::kAckWakePoint) << "the shell was let go before the page caught up";
  }
  EXPECT_TRUE(acknowledged_everything(output));
}

TEST(TerminalFlood, reload_mid_flood_replays_without_gap_or_duplicate) {
  auto& window = program();
  auto output = open_shell(window, "recarga");
  ASSERT_TRUE(output);
  // The flood waits at its end for the reload to be over, so the replayed bytes and the live ones
  // after them meet on the screen.
  const auto go_on = window.home() / "recarga" / "segue";
  ASSERT_TRUE(start_flood(window, output, "seq 1 200000; until [ -e segue ]; do sleep 0.05; done; seq 200001 200010"));
  ASSERT_TRUE(window.reload());
  ASSERT_TRUE(window.wait_in_page("document.querySelector('#view-terminais .terminais-work .xterm') !== null"));
  // Attached again: the new page is the session's subscriber.
  ASSERT_TRUE(page_testing::spin_until([&] { return output->unacknowledged(kDesktop).has_value(); }, kPatience));
  auto screen = wait_for_line(window, "200000", kFloodPatience);
  std::ofstream(go_on) << "";
  screen = wait_for_line(window, "200010");
  EXPECT_TRUE(ends_with_sequence(screen, 200010, 15)) << "the replay and the live output do not meet:\n" << describe(screen);
  EXPECT_TRUE(acknowledged_everything(output));
}

TEST(TerminalFlood, web_process_dying_mid_flood_closes_the_channel_and_the_session_takes_a_new_page) {
  auto& window = program();
  auto output = open_shell(window, "queda");
  ASSERT_TRUE(output);
  const auto stop = window.home() / "queda" / "para";
  ASSERT_TRUE(start_flood(window, output, "until [ -e para ]; do seq 1 20000; done; clear; echo PAROU-$((6*7))"));
  webkit_web_view_terminate_web_process(window.app().window("main")->web_view());
  EXPECT_TRUE(page_testing::spin_until([&] { return !output->unacknowledged(kDesktop).has_value(); }, kPatience))
      << "the dead page stayed subscribed";
  const auto sessions = terminals(window).list();
  ASSERT_FALSE(sessions.empty());
  EXPECT_TRUE(sessions.back().alive) << "the session ended with its page";
  std::ofstream(stop) << "";
  ASSERT_TRUE(window.reload());
  auto screen = wait_for_line(window, "PAROU-42", kFloodPatience);
  ASSERT_NE(std::find(screen.begin(), screen.end(), "PAROU-42"), screen.end()) << describe(screen);
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("echo VOLTOU-$((6*7))", {"Return"}));
  screen = wait_for_line(window, "VOLTOU-42");
  EXPECT_NE(std::find(screen.begin(), screen.end(), "VOLTOU-42"), screen.end()) << describe(screen);
}

TEST(TerminalFlood, typing_in_one_session_echoes_while_another_floods) {
  auto& window = program();
  auto flooding = open_shell(window, "jorro");
  ASSERT_TRUE(flooding);
  const auto stop = window.home() / "jorro" / "para";
  ASSERT_TRUE(start_flood(window, flooding, "until [ -e para ]; do seq 1 20000; done"));
  auto typing = open_shell(window, "digita");
  ASSERT_TRUE(typing);
  ASSERT_NE(typing, flooding);
  ASSERT_TRUE(window.type("echo ECO-$((6*7))", {"Return"}));
  const auto screen = wait_for_line(window, "ECO-42", kFloodPatience);
  EXPECT_NE(std::find(screen.begin(), screen.end(), "ECO-42"), screen.end()) << describe(screen);
  // The flood went on past the echo: it did not have to end for the echo to come.
  const auto echoed = std::chrono::steady_clock::now();
  EXPECT_TRUE(page_testing::spin_until([&] { return flooding->last_output() > echoed; }, kPatience))
      << "the other session was not flooding meanwhile";
  std::ofstream(stop) << "";
}

}  // namespace
