/*
 * Runs real shells under a TerminalManager and checks what reaches the channels attached to them.
 * Harness supplies the manager, a temporary home and the exit reports, while a RecordingChannel
 * plays a page or a phone and keeps its messages in order. A typical test starts a shell, waits
 * for output that proves it has got far enough, acts through the manager and then waits for the
 * exit or compares the recording. Shells and threads run beside the test, so a result is waited
 * for before it is checked.
 */
#include "workspace/terminal/manager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support.h"

namespace quenda::terminal {
namespace {

using testing::eventually;
using testing::Harness;
using testing::RecordingChannel;
using namespace std::chrono_literals;

constexpr ViewOwner desktop = ViewOwner::desktop();

std::shared_ptr<RecordingChannel> channel() { return std::make_shared<RecordingChannel>(); }

// Variables as the shell printed them with `env`, one "NAME=value" a line.
std::map<std::string, std::string> printed_environment(const std::string& output) {
  std::map<std::string, std::string> variables;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splits at the first equals sign, so a value may contain more of them; lines without one are
    // skipped.
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return variables;
}

// Processor time the process has used, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold spaces or parentheses, so fields are counted
  // only after the last closing one. Skipping ") " lands on field 3, the process state. The
  // process must still exist: on an empty text npos + 2 wraps round to 1 and substr throws.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 to match the numbering of proc(5), where 14 is user time and 15 is system
  // time.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST(TerminalSession, real_shell_sees_the_terminal_environment) {
  Harness harness;
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CODEX_THREAD", "t", 1);
  // The tilde has to be expanded to the harness home. The second entry is dropped whole, because a
  // colon separates entries in PATH and would split it in two.
  harness.prefs.path_prefix = {"~/tools", "/opt/bad:entry"};
  auto page = channel();
  TerminalInfo info = harness.start("env; echo CWD=$(pwd)", page);
  ::unsetenv("CLAUDECODE");
  ::unsetenv("CODEX_THREAD");
  // The shell ends right after printing, so waiting for its exit means the full environment has
  // been written.
  ASSERT_TRUE(harness.wait_for_exit(info.id));
  auto variables = printed_environment(page->bytes());
  EXPECT_EQ(variables["TERM"], "xterm-256color");
  EXPECT_EQ(variables["COLORTERM"], "truecolor");
  EXPECT_EQ(variables["TERM_PROGRAM"], "Quenda");
  EXPECT_EQ(variables["TERM_PROGRAM_VERSION"], "0.2.5");
  EXPECT_TRUE(variables["PATH"].starts_with((harness.home() / "tools").string() + ":"))
      << variables["PATH"];
  EXPECT_EQ(variables["PATH"].find("/opt/bad"), std::string::npos);
  EXPECT_FALSE(variables.contains("CLAUDECODE"));
  EXPECT_FALSE(variables.contains("CODEX_THREAD"));
  EXPECT_EQ(variables["CWD"], harness.home().string());
  EXPECT_FALSE(variables["LANG"].empty());
}

TEST(TerminalSession, shell_inherits_no_descriptor_and_no_signal_setting) {
  Harness harness;
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // A blocked signal and an ignored one both survive fork and exec, unlike a handler, which exec
  // resets. Setting one of each here gives the shell something to inherit unless starting it
  // clears them.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);

  auto page = channel();
  // ls lists the descriptors of the shell, its parent. No pipeline: while bash sets one up, its
  // own end of the pipe would be listed beside the terminal. The shell reads its own signal
  // settings with builtins: a child would see it in the middle of starting that child, with
  // every signal blocked for the moment.
  TerminalInfo info = harness.start(
      "ls -l /proc/$$/fd; while read -r line; do case $line in Sig[BI]??:*) echo \"$line\";; esac; done < /proc/$$/status",
      page);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(harness.wait_for_exit(info.id));

  std::string output = page->bytes();
  // Each mask has one bit per signal, number n at bit n - 1. On x86 and ARM an inherited SIGUSR1
  // (10) would show as ...0200 in SigBlk, and an ignored SIGPIPE (13) as ...1000 in SigIgn.
  for (const char* line : {"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
  }
  // Only the terminal itself: no master, no pipe, no socket, nothing of this program.
  std::istringstream lines(output);
  std::string line;
  int descriptors = 0;
  while (std::getline(lines, line)) {
    // Only descriptor entries carry an arrow; the total and the signal lines are skipped.
    auto arrow = line.find("-> ");
    if (arrow == std::string::npos) continue;
    ++descriptors;
    EXPECT_TRUE(line.substr(arrow).starts_with("-> /dev/pts/")) << line;
  }
  // Standard input, output and error at least. The floor also keeps the test from passing when ls
  // printed nothing at all.
  EXPECT_GE(descriptors, 3);
}

TEST(TerminalSession, ids_count_up_sizes_have_a_floor_and_cwd_must_exist) {
  Harness harness;
  // A size of 0 by 0 is raised to the smallest allowed instead of being refused.
  TerminalInfo first = harness.start("exit 0", channel(), 0, 0);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.cols, 2);
  EXPECT_EQ(first.rows, 1);
  ASSERT_TRUE(harness.wait_for_exit(first.id));
  // The first session is already gone, yet its id is not given out again.
  TerminalInfo second = harness.start("sleep 5", channel(), 400, 200);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.cols, 400);
  EXPECT_EQ(second.rows, 200);
  EXPECT_EQ(info_json(second).dump(),
            host::Json({{"id", 2}, {"tag", ""}, {"cwd", harness.home().string()},
                        {"shell", "/bin/sh"}, {"shellFlavor", "posix"}, {"pid", *second.pid},
                        {"alive", true}, {"exitCode", nullptr}, {"cols", 400}, {"rows", 200},
                        {"view", {{"id", 2}, {"cols", 400}, {"rows", 200}, {"owner", "local"},
                                  {"leaseId", 1}, {"revision", 1}}}})
                .dump());

  // A folder with a leading space is refused as it stands, not trimmed, and the error repeats it
  // unchanged.
  for (const std::string cwd : {"relative", " /tmp", "/no/such/folder"}) {
    Outcome<TerminalInfo> refused =
        harness.manager().spawn(cwd, 80, 24, "", desktop, channel());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "native.error.folderNotFoundPath{path=" + cwd + "}");
  }
  // Only the second shell is left: the first has ended and the three refusals registered nothing.
  EXPECT_EQ(harness.manager().session_count(), 1u);
}

TEST(TerminalSession, attach_after_300000_bytes_replays_the_ring_exactly) {
  Harness harness;
  auto page = channel();
  // The shell turns into a silent sleep after its output, so it stays attachable while the byte
  // count rests at exactly 300,000.
  TerminalInfo info = harness.start("head -c 300000 /dev/zero | tr '\\0' a; exec sleep 30", page);
  ASSERT_TRUE(page->wait_until([](const RecordingChannel& c) { return c.byte_count() >= 300'000; }));
  auto again = channel();
  ASSERT_TRUE(harness.manager().attach(info.id, desktop, again).ok());
  std::vector<testing::Message> got = again->messages();
  ASSERT_EQ(got.size(), 2u);
  // The ring keeps the last 262,144 bytes, so the replay begins at 300,000 - 262,144 = 37,856. The
  // header comes first and the bytes follow as a single message.
  EXPECT_EQ(std::get<host::Json>(got[0]).dump(),
            R"({"length":262144,"offset":37856,"type":"replay"})");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(got[1]), std::vector<std::uint8_t>(262'144, 'a'));
  // The first page gets nothing twice when another channel attaches.
  EXPECT_EQ(page->byte_count(), 300'000u);
}

TEST(TerminalSession, unacknowledged_page_stalls_yes_and_ack_resumes_it) {
  Harness harness;
  auto page = channel();
  TerminalInfo info = harness.start("exec yes", page);
  ASSERT_TRUE(page->wait_until([](const RecordingChannel& c) { return c.byte_count() > kUnackedLimit; }));
  // Stalled: the count stops just above the limit (one batch past it at most).
  std::uint64_t stalled = page->byte_count();
  std::this_thread::sleep_for(200ms);  // the queues and the terminal's buffer fill up first
  // Processor time shows whether the writer is really blocked. At the usual 100 ticks a second a
  // busy yes could use about 50 in the half second that follows; one tick is allowed for rounding.
  long ticks = cpu_ticks(*info.pid);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(page->byte_count(), stalled);
  EXPECT_LE(stalled, kUnackedLimit + 65'536 + 16'384);
  EXPECT_LE(cpu_ticks(*info.pid) - ticks, 1) << "the writer kept running";

  // Acknowledging everything received opens the window again, and passing the limit a second time
  // shows that output truly resumed.
  ASSERT_TRUE(harness.manager().acknowledge(info.id, desktop, stalled).ok());
  EXPECT_TRUE(page->wait_until([&](const RecordingChannel& c) { return c.byte_count() > stalled + kUnackedLimit; }));
}

TEST(TerminalSession, silent_phone_is_detached_while_the_page_keeps_flowing) {
  Harness harness;
  auto page = channel();
  TerminalInfo info = harness.start("exec yes", page);
  auto phone_channel = channel();
  ViewOwner phone = ViewOwner::remote_connection(42);
  ASSERT_TRUE(harness.manager().attach(info.id, phone, phone_channel).ok());
  std::atomic<bool> reading{true};
  std::thread acknowledger([&] {
    std::uint64_t acknowledged = 0;
    while (reading) {
      std::uint64_t received = page->byte_count();
      // acknowledge takes the bytes since the last call, not a running total: after 5,000 and then
      // 12,000 received, the second call reports 7,000. This loop serves only the page, so the
      // phone falls behind.
      harness.manager().acknowledge(info.id, desktop, received - acknowledged);
      acknowledged = received;
      std::this_thread::sleep_for(5ms);
    }
  });
  // Non-fatal checks are used until the join. A failing ASSERT would return from the test with the
  // thread still joinable, and its destructor would terminate the program.
  EXPECT_TRUE(phone_channel->wait_for_type("detached"));
  std::uint64_t at_detach = page->byte_count();
  // More than a whole limit beyond the count at the detach cannot come from leftover allowance, so
  // the page's own acknowledgements must still be working.
  EXPECT_TRUE(page->wait_until([&](const RecordingChannel& c) { return c.byte_count() > at_detach + kUnackedLimit; }));
  reading = false;
  acknowledger.join();
  EXPECT_EQ(phone_channel->json_messages().back().dump(), R"({"type":"detached","reason":"lagged"})");
}

TEST(TerminalSession, kill_ends_a_shell_that_ignores_hangups) {
  Harness harness;
  auto page = channel();
  TerminalInfo info = harness.start("trap '' HUP; echo ready; while :; do sleep 0.2; done", page);
  // The word is printed after the trap is set. A kill sent earlier could end the shell with its
  // hangup and never reach the stronger signal.
  ASSERT_TRUE(page->wait_for_text("ready"));
  ASSERT_TRUE(harness.manager().kill(info.id).ok());
  EXPECT_TRUE(harness.manager().kill(info.id).ok()) << "still registered until it has ended";
  ASSERT_TRUE(harness.wait_for_exit(info.id));
  ExitReport report = harness.exit_of(info.id);
  EXPECT_EQ(report.signal, "SIGKILL");
  // Follows the shell convention for a death by signal: 128 + 9 = 137.
  EXPECT_EQ(report.code, 128 + SIGKILL);
  ASSERT_TRUE(page->wait_for_type("exit"));
  host::Json exit = page->json_messages().back();
  EXPECT_EQ(exit["code"], 128 + SIGKILL);
  EXPECT_EQ(exit["signal"], "SIGKILL");
  EXPECT_EQ(harness.manager().kill(info.id).error(), "native.error.sessionEnded");
}

TEST(TerminalSession, kill_ends_an_ordinary_shell_with_its_hangup) {
  Harness harness;
  auto page = channel();
  // exec makes sleep the shell's own process, with the default reaction to a hangup, so the first
  // signal is enough and is the one reported.
  TerminalInfo info = harness.start("exec sleep 30", page);
  ASSERT_TRUE(harness.manager().kill(info.id).ok());
  ASSERT_TRUE(harness.wait_for_exit(info.id));
  EXPECT_EQ(harness.exit_of(info.id).signal, "SIGHUP");
}

TEST(TerminalSession, exit_reports_code_and_whether_it_was_early) {
  Harness harness;
  auto quick = channel();
  TerminalInfo at_once = harness.start("exit 3", quick);
  auto slow = channel();
  // Long enough not to count as early, unlike the immediate exit above. The last words come
  // without a newline directly before the end, which is when output could most easily be lost.
  TerminalInfo later = harness.start("sleep 2.5; printf last-words; exit 0", slow);
  ASSERT_TRUE(harness.wait_for_exit(at_once.id));
  ASSERT_TRUE(harness.wait_for_exit(later.id));
  ExitReport early = harness.exit_of(at_once.id);
  EXPECT_EQ(exit_report_json(early).dump(),
            R"({"id":)" + std::to_string(at_once.id) + R"(,"code":3,"signal":null,"early":true})");
  EXPECT_FALSE(harness.exit_of(later.id).early);
  ASSERT_TRUE(quick->wait_for_type("exit"));
  // The channel's message has its members in name order and carries no id, while the report above
  // starts with the id.
  EXPECT_EQ(quick->json_messages().back().dump(),
            R"({"code":3,"early":true,"signal":null,"type":"exit"})");
  // The output written just before the end arrives before the exit message.
  ASSERT_TRUE(slow->wait_for_type("exit"));
  std::vector<testing::Message> messages = slow->messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_NE(slow->bytes().find("last-words"), std::string::npos);
  // The exit message is the last thing recorded, so the final output cannot have come after it.
  EXPECT_TRUE(std::holds_alternative<host::Json>(messages.back()));
  EXPECT_EQ(harness.manager().attach(later.id, desktop, channel()).error(),
            "native.error.sessionEnded");
}

TEST(TerminalSession, input_reaches_the_shell_in_order_and_as_bytes) {
  Harness harness;
  auto page = channel();
  // Raw mode passes bytes on unchanged and without waiting for a newline, so head gets exactly the
  // four bytes of the three writes below: two, one and one. Leaving raw mode brings back line
  // input and the carriage returns expected from cat later, while echo stays off.
  TerminalInfo info =
      harness.start("stty raw -echo; echo go; head -c 4 | od -An -tx1; stty -raw; cat", page);
  ASSERT_TRUE(page->wait_for_text("go"));
  TerminalManager& manager = harness.manager();
  ASSERT_TRUE(manager.write_input(info.id, "\xc3\xa9", false).ok());   // é as UTF-8
  // With the last argument true each character becomes one byte of the same number, so U+00E9
  // arrives as e9 instead of its two UTF-8 bytes.
  ASSERT_TRUE(manager.write_input(info.id, "\xc3\xa9", true).ok());    // é as one byte
  ASSERT_TRUE(manager.write_input(info.id, "\xc3\xbf", true).ok());    // ÿ as one byte
  ASSERT_TRUE(page->wait_for_text("c3 a9 e9 ff"));
  for (int i = 0; i < 200; ++i) {
    std::string line = "line-" + std::to_string(i) + "\n";
    // A busy answer means: send the same text again later.
    ASSERT_TRUE(eventually([&] { return manager.write_input(info.id, line, false).ok(); })) << i;
  }
  ASSERT_TRUE(page->wait_for_text("line-199\r\n"));
  std::string output = page->bytes();
  std::string typed = output.substr(output.find("line-0"));
  // cat gives every line back once (echo is off), in the order typed.
  std::size_t at = 0;
  for (int i = 0; i < 200; ++i) {
    // The line ending belongs to the search text; without it line-1 would also match the start of
    // line-10.
    std::string line = "line-" + std::to_string(i) + "\r\n";
    at = typed.find(line, at);
    ASSERT_NE(at, std::string::npos) << "line " << i << " missing or out of order";
    // The next search starts after this match, so a line that came too early is not found.
    at += line.size();
  }
}

TEST(TerminalSession, bad_input_is_refused_and_changes_nothing) {
  Harness harness;
  auto page = channel();
  TerminalInfo info = harness.start("exec sleep 30", page);
  TerminalManager& manager = harness.manager();
  const std::uint32_t unknown = 999;
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string error;
  };
  // An out-of-range size is an error for a claim or a renewal, whereas spawn raises a size that is
  // too small. The wrong lease is 9 because a new session's view starts with lease 1. The text
  // "ab" before the euro sign could be sent as bytes, yet one character above U+00FF has to refuse
  // the whole input.
  const std::vector<Case> cases{
      {"ack of unknown id", [&] { return manager.acknowledge(unknown, desktop, 1).error(); },
       "native.error.sessionEnded"},
      {"write to unknown id", [&] { return manager.write_input(unknown, "x", false).error(); },
       "native.error.sessionEnded"},
      {"kill of unknown id", [&] { return manager.kill(unknown).error(); },
       "native.error.sessionEnded"},
      {"resize of unknown id", [&] { return manager.resize(unknown, 80, 24).error(); },
       "native.error.sessionEnded"},
      {"attach to unknown id", [&] { return manager.attach(unknown, desktop, channel()).error(); },
       "native.error.sessionEnded"},
      {"claim of unknown id", [&] { return manager.claim_view(unknown, desktop, 80, 24).error(); },
       "native.error.sessionEnded"},
      {"claim too wide", [&] { return manager.claim_view(info.id, desktop, 501, 24).error(); },
       "native.error.terminalSize"},
      {"claim too narrow", [&] { return manager.claim_view(info.id, desktop, 1, 24).error(); },
       "native.error.terminalSize"},
      {"claim without rows", [&] { return manager.claim_view(info.id, desktop, 80, 0).error(); },
       "native.error.terminalSize"},
      {"renew too tall", [&] { return manager.renew_view(info.id, desktop, 1, 80, 301).error(); },
       "native.error.terminalSize"},
      {"renew with a wrong lease", [&] { return manager.renew_view(info.id, desktop, 9, 80, 24).error(); },
       "native.error.controlExpired"},
      {"release with a wrong lease", [&] { return manager.release_view(info.id, desktop, 9).error(); },
       "native.error.controlExpired"},
      {"phone claims without subscribing",
       [&] { return manager.claim_view(info.id, ViewOwner::remote_connection(3), 80, 24).error(); },
       "native.error.subscribeBeforeControl"},
      {"binary above U+00FF", [&] { return manager.write_input(info.id, "ab\xe2\x82\xac", true).error(); },
       "o caminho binario do terminal so aceita chars ate U+00FF e recebeu U+20AC"},
      {"binary U+0100", [&] { return manager.write_input(info.id, "\xc4\x80", true).error(); },
       "o caminho binario do terminal so aceita chars ate U+00FF e recebeu U+0100"},
      {"binary astral", [&] { return manager.write_input(info.id, "\xf0\x9f\x98\x80", true).error(); },
       "o caminho binario do terminal so aceita chars ate U+00FF e recebeu U+1F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.error);
  }
  std::vector<TerminalInfo> listed = manager.list();
  ASSERT_EQ(listed.size(), 1u);
  // Compares the complete description with the one returned at the start, so a changed size, lease
  // or revision would show.
  EXPECT_EQ(info_json(listed[0]).dump(), info_json(info).dump());
  EXPECT_TRUE(harness.views().empty());
  // The terminal echoes typed input by default, so even a partly sent text would have come back to
  // the page.
  EXPECT_EQ(page->byte_count(), 0u) << "nothing was typed";
}

TEST(TerminalSession, full_input_queue_answers_busy_then_recovers) {
  Harness harness;
  auto page = channel();
  // Reads nothing until told to through a file, so what is typed piles up.
  std::filesystem::path go = harness.home() / "go";
  TerminalInfo info = harness.start(
      "stty raw -echo; while [ ! -e " + go.string() + " ]; do sleep 0.05; done; exec cat >/dev/null",
      page);
  std::string block(65'536, 'x');
  TerminalManager& manager = harness.manager();
  std::string busy;
  // Offers up to 200 blocks of 65,536 bytes, about 13 million in all, and stops at the first
  // refusal. The bound keeps the test finite if the queue never fills.
  for (int i = 0; i < 200 && busy.empty(); ++i) {
    Outcome<Done> written = manager.write_input(info.id, block, false);
    if (!written.ok()) busy = written.error();
  }
  EXPECT_EQ(busy, "native.error.terminalBusy");
  // The file releases the script, which then discards its input through cat; the queue drains and
  // takes text again.
  std::ofstream(go) << "";
  EXPECT_TRUE(eventually([&] { return manager.write_input(info.id, "y", false).ok(); }));
}

TEST(TerminalSession, listing_is_in_id_order_with_presentations) {
  Harness harness;
  EXPECT_TRUE(harness.manager().list().empty());
  std::vector<TerminalInfo> started;
  for (int i = 0; i < 3; ++i) started.push_back(harness.start("exec sleep 30", channel()));
  TerminalManager& manager = harness.manager();
  Outcome<std::uint64_t> first = manager.set_presentation(
      started[1].id, host::Json{{"name", "api"}, {"subtitle", "logs"}, {"pinned", true}, {"order", 2}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), 1u);
  // The second call replaces the whole presentation. Its own revision of 77 is ignored: the
  // manager counts, so the answer is 2.
  Outcome<std::uint64_t> second = manager.set_presentation(
      started[1].id, host::Json{{"name", "api"}, {"subtitle", ""}, {"color", "#12ab-F"},
                                {"pinned", false}, {"order", 100000}, {"revision", 77}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), 2u);
  std::vector<TerminalInfo> listed = manager.list();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i].id, started[i].id);
  // A session that was never given a presentation leaves the member out instead of listing it as
  // null.
  EXPECT_FALSE(info_json(listed[0]).contains("presentation"));
  EXPECT_EQ(info_json(listed[1])["presentation"].dump(),
            R"({"name":"api","subtitle":"","color":"#12ab-F","pinned":false,"order":100000,"revision":2})");
  // The phones' form holds the same members in name order.
  EXPECT_EQ(info_value(listed[1]).dump(), nlohmann::json::parse(info_json(listed[1]).dump()).dump());
}

TEST(TerminalSession, presentation_rules_refuse_and_change_nothing) {
  Harness harness;
  TerminalInfo info = harness.start("exec sleep 30", channel());
  // Starts from a valid presentation and changes or adds a single member, so each refusal has one
  // cause.
  auto with = [](const char* key, host::Json value) {
    host::Json presentation{{"name", "n"}, {"subtitle", "s"}, {"pinned", false}, {"order", 0}};
    presentation[key] = std::move(value);
    return presentation;
  };
  host::Json missing_order{{"name", "n"}, {"subtitle", "s"}, {"pinned", false}};
  // The lengths and the order lie one step outside their limits: 121, 241 and 33 characters,
  // 100001 and -1. The c2 85 pair is U+0085, a control character above the ASCII range.
  const host::Json refused[] = {
      with("name", std::string(121, 'n')),
      with("subtitle", std::string(241, 's')),
      with("name", "tab\there"),
      with("subtitle", "c1 \xc2\x85 control"),
      with("color", "#12345!"),
      with("color", "# 1"),
      with("color", std::string(33, 'a')),
      with("order", 100001),
      with("order", -1),
      with("pinned", "yes"),
      with("unknown", 1),
      missing_order,
      host::Json::array(),
  };
  for (const host::Json& presentation : refused) {
    SCOPED_TRACE(presentation.dump());
    EXPECT_EQ(harness.manager().set_presentation(info.id, presentation).error(),
              "native.error.presentationInvalid");
  }
  // Checked before the accepted ones are set, while any presentation found here could only come
  // from a refused call.
  EXPECT_FALSE(harness.manager().list()[0].presentation);
  const host::Json accepted[] = {
      with("name", std::string(120, 'n')),
      with("name", "\xc3\xa9" + std::string(119, 'n')),  // 120 characters, 121 bytes
      with("color", nullptr),
      with("color", ""),
  };
  for (const host::Json& presentation : accepted) {
    SCOPED_TRACE(presentation.dump());
    EXPECT_TRUE(harness.manager().set_presentation(info.id, presentation).ok());
  }
  // The presentation itself is valid, so the unknown id is the only reason left to refuse.
  EXPECT_EQ(harness.manager().set_presentation(999, with("name", "x")).error(),
            "native.error.sessionEnded");
}

TEST(TerminalShutdown, every_shell_ends_hangup_ignoring_ones_included) {
  Harness harness;
  // Three ways of being hard to end: a shell deaf to hangups, an ordinary one, and a writer
  // blocked on a full terminal.
  std::vector<TerminalInfo> started;
  auto ignoring = channel();
  started.push_back(harness.start("trap '' HUP; echo ready; while :; do sleep 0.2; done", ignoring));
  started.push_back(harness.start("exec sleep 30", channel()));
  started.push_back(harness.start("exec yes", channel()));  // stalled on its page: no one acknowledges
  // Only this shell needs the wait, because its trap must be in place before the shutdown starts.
  ASSERT_TRUE(ignoring->wait_for_text("ready"));
  harness.manager().shut_down();
  EXPECT_TRUE(harness.manager().shutting_down());
  // No polling here: the sessions must be gone by the time shut_down returns.
  EXPECT_EQ(harness.manager().session_count(), 0u);
  for (const TerminalInfo& info : started) {
    SCOPED_TRACE(info.id);
    EXPECT_TRUE(harness.wait_for_exit(info.id));
    // Signal 0 only tests whether the pid exists, so failure means the process has ended and been
    // reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(*info.pid, 0) != 0; }));
  }
}

}  // namespace
}  // namespace quenda::terminal
