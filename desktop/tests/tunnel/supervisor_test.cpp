// The tunnel supervisor against stand-in tunnel programs, one behaviour each: the start and its
// handshake, requests and their replies, the lines that break the protocol, restarts, the start
// limit and the exit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_fixture.h"

namespace quenda::tunnel {
namespace {

using namespace testing;

// The program path does not exist and is not needed: stop() works with no child to end. The second
// stop must add no event, which the count of one below checks.
TEST(TunnelSupervisor, stop_happens_once_forgetting_phones_and_telling_the_page) {
  Harness harness;
  auto supervisor = harness.make("/nowhere/quenda-tunnel");
  EXPECT_FALSE(supervisor->stopping());
  supervisor->stop();
  supervisor->stop();
  EXPECT_TRUE(supervisor->stopping());
  ASSERT_EQ(harness.page.events().size(), 1u);
  EXPECT_EQ(harness.page.events()[0].channel, "tunnel://state");
  EXPECT_EQ(harness.page.events()[0].payload.dump(), R"({"event":"tunnel.state","data":{"state":"stopped"}})");
  // Waited for, because the notice is handled on the keep-awake side's own thread.
  EXPECT_TRUE(eventually([&] { return harness.keep_awake.count("forget all") == 1; }));
  EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())).code, "tunnel_stopping");
}

// The test walks one connection from its lazy start to five recorded requests. The program holds
// back the reply to `hold` until `release` arrives, so a supervisor that paired replies with
// callers by arrival order would hand them out swapped.
TEST(TunnelSupervisor, first_call_starts_the_tunnel_and_replies_find_their_requests_in_any_order) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"));
  const Outcome first = supervisor->call("echo", Json{{"n", 1}});
  ASSERT_FALSE(failed(first)) << problem_of(first).message;
  EXPECT_EQ(result_of(first)["args"], Json({{"n", 1}}));
  EXPECT_EQ(harness.page.states(), (std::vector<std::string>{"starting", "running"}));
  // The events written before the hello reach the page; neither hello does.
  EXPECT_TRUE(eventually([&] { return harness.page.saw_event("note.before"); }));
  EXPECT_FALSE(harness.page.saw_event("hello"));

  // The first request is answered only after the second, each with its own reply.
  auto held = std::async(std::launch::async, [&] { return supervisor->call("hold", Json::object()); });
  // Three requests are the handshake's hello, the echo and the hold. Waiting for the third makes
  // sure that the hold is with the program before the release is sent.
  ASSERT_TRUE(eventually([&] { return harness.folder.requests().size() == 3; }));
  const Outcome released = supervisor->call("release", Json::object());
  ASSERT_FALSE(failed(released));
  EXPECT_EQ(result_of(released)["cmd"], "release");
  EXPECT_EQ(result_of(held.get())["cmd"], "hold");

  // An error reply reaches the caller exactly as sent; a name differing in case is not reserved.
  EXPECT_EQ(problem_of(supervisor->call("Hello", Json::object())),
            (RpcProblem{"unknown_command", "Hello", false}));

  // The ids count up from 1 across every request, the handshake's included.
  const std::vector<Json> requests = harness.folder.requests();
  // In order: hello, echo, hold, release and Hello, with the ids 1 to 5.
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]["id"], i + 1);
  EXPECT_EQ(requests[0].dump(), R"({"id":1,"cmd":"hello","args":{"protocol":1}})");
}

// Refusals are decided from the name and the arguments alone. The program would work if it were
// started, so the empty list of states and the missing pid show that the refusal came first.
TEST(TunnelSupervisor, reserved_or_malformed_calls_are_refused_before_anything_starts) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"));
  struct Case {
    std::string method;
    Json args;
    RpcProblem expected;
  };
  const RpcProblem reserved{"command_sensitive", "Este comando do túnel é reservado ao aplicativo.", false};
  const RpcProblem not_object{"args_invalid", "Os argumentos do túnel precisam formar um objeto.", false};
  // The name is checked before the shape of the arguments: `shutdown` with null and `edge.stop`
  // with an array are both refused for their name, while `echo` with the same arguments is refused
  // for those.
  const std::vector<Case> cases = {
      {"shutdown", nullptr, reserved},   {"hello", Json::object(), reserved},
      {"edge.serve", Json::object(), reserved}, {"edge.stop", Json::array(), reserved},
      {"echo", nullptr, not_object},     {"echo", Json::array(), not_object},
      {"echo", "text", not_object},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(problem_of(supervisor->call(each.method, each.args)), each.expected) << each.method;
  }
  EXPECT_TRUE(harness.page.states().empty());
  EXPECT_FALSE(supervisor->child_pid());
  // An empty name is not one of the kept names and its arguments are an object, so it passes both
  // of those checks and gets a refusal of its own.
  EXPECT_EQ(problem_of(supervisor->call("", Json::object())),
            (RpcProblem{"rpc_invalid", "requisição stdio inválida", false}));
}

// Every case gets a fresh harness and a program that goes wrong at one point of the handshake. The
// page sees only "starting": a tunnel that was never ready is not announced as restarting, though
// a restart is pending.
TEST(TunnelSupervisor, handshakes_that_fail_leave_no_child_and_announce_no_restart) {
  struct Case {
    std::string behaviour;
    RpcProblem expected;
  };
  const RpcProblem not_negotiated{"tunnel_handshake", "O sidecar não negociou o protocolo esperado.", true};
  // Where the child dies decides the error: before its hello nothing was negotiated, after it the
  // connection was lost. Of these, only a reply that confirms another protocol version is not
  // worth a retry.
  const std::vector<Case> cases = {
      {"no_hello", not_negotiated},
      {"hello_protocol_2", not_negotiated},
      {"hello_without_pid", not_negotiated},
      {"die_before_hello", not_negotiated},
      {"reply_protocol_2", {"tunnel_handshake", "O sidecar confirmou uma versão incompatível.", false}},
      {"die_before_reply", {"tunnel_disconnected", "O núcleo do túnel foi desconectado.", true}},
  };
  for (const Case& each : cases) {
    Harness harness;
    auto supervisor = harness.make(harness.folder.stand_in(each.behaviour));
    EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())), each.expected) << each.behaviour;
    // Checked right after the call returns, so the failed child has to be given up before the
    // caller hears of the failure.
    EXPECT_FALSE(supervisor->child_pid()) << each.behaviour;
    EXPECT_EQ(harness.page.states(), std::vector<std::string>{"starting"}) << each.behaviour;
    // The failed start hands over to the background restart, which waits here.
    EXPECT_TRUE(supervisor->restart_pending()) << each.behaviour;
  }
}

// These paths fail before any program runs. They share one code, so the start of the message is
// what tells the caller which check failed.
TEST(TunnelSupervisor, program_paths_that_cannot_run_fail_the_start_with_their_reason) {
  struct Case {
    std::string name;
    // A function rather than a path, because the folder it builds on exists only once the harness
    // of that case is made.
    std::function<std::filesystem::path(const TunnelFolder&)> path;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"relative", [](const TunnelFolder&) { return std::filesystem::path("bin/quenda-tunnel"); },
       "o caminho do sidecar precisa ser absoluto"},
      {"missing", [](const TunnelFolder& f) { return f.path() / "missing"; }, "sidecar do túnel não encontrado: "},
      {"a folder", [](const TunnelFolder& f) { return f.path() / "mobile"; }, "o sidecar do túnel não é um arquivo"},
  };
  for (const Case& each : cases) {
    Harness harness;
    auto supervisor = harness.make(each.path(harness.folder));
    const RpcProblem problem = problem_of(supervisor->call("echo", Json::object()));
    EXPECT_EQ(problem.code, "tunnel_start") << each.name;
    EXPECT_TRUE(problem.retryable);
    EXPECT_TRUE(problem.message.starts_with(each.message_start)) << problem.message;
    // The start is announced before the path is checked, so even a path that cannot run leaves one
    // "starting".
    EXPECT_EQ(harness.page.states(), std::vector<std::string>{"starting"});
  }
}

// The limit is 262,144 bytes, which is 256 × 1024. A line of exactly that size arrives as an event
// and its call is answered; 262,145 bytes cost the connection.
TEST(TunnelSupervisor, lines_up_to_the_limit_pass_and_one_byte_more_ends_the_connection) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"));
  const Outcome at_limit = supervisor->call("line", Json{{"bytes", 262144}});
  ASSERT_FALSE(failed(at_limit)) << problem_of(at_limit).message;
  EXPECT_TRUE(harness.page.saw_event("big"));
  // A reply ended by a carriage return and a line feed is read like one with the line feed alone.
  // Its success also shows that the line at the limit did no harm to the connection.
  const Outcome crlf = supervisor->call("crlf", Json::object());
  ASSERT_FALSE(failed(crlf));
  EXPECT_EQ(result_of(crlf)["cmd"], "crlf");
  EXPECT_EQ(problem_of(supervisor->call("line", Json{{"bytes", 262145}})),
            (RpcProblem{"tunnel_disconnected", "O núcleo do túnel foi desconectado.", true}));
}

TEST(TunnelSupervisor, each_line_that_breaks_the_protocol_ends_the_connection) {
  // The id 99 was never asked for, but that is not what breaks these lines: an unknown id in a
  // well-formed reply is let through in the next test. Each line has a fault of its own, such as a
  // missing, repeated or extra member, an id that is not positive or a blank line. The nested one
  // has 128 arrays inside the reply's object, 129 levels, one too many.
  const std::vector<std::string> lines = {
      R"({"id":0,"ok":true,"result":{}})",
      R"({"id":99,"ok":true})",
      R"({"id":99,"ok":true,"result":null})",
      R"({"id":99,"ok":false})",
      R"({"id":99,"ok":true,"result":{},"error":{"code":"x","message":"y","retryable":true}})",
      R"({"id":99,"ok":false,"error":{"code":"x","message":"y"}})",
      R"({"id":99,"ok":false,"error":{"code":"x","message":"y","retryable":true,"more":1}})",
      R"({"id":99,"id":99,"ok":true,"result":{}})",
      R"({"id":99,"ok":true,"result":{},"extra":1})",
      R"({"id":-1,"ok":true,"result":{}})",
      R"({"id":99,"ok":true,"result":)" + std::string(128, '[') + std::string(128, ']') + "}",
      "42",
      R"("text")",
      "not json",
      R"({"event":"net.state","ts":"t"})",
      R"({"event":"net.state","data":null,"ts":""})",
      R"({"event":"","data":null,"ts":"t"})",
      R"({"event":"net.state","data":null,"ts":"t","more":1})",
      "",
  };
  for (const std::string& line : lines) {
    // A new harness for each line, since a line that works as intended ends its connection.
    Harness harness;
    auto supervisor = harness.make(harness.folder.stand_in("serve"));
    // `emit` has no answer of its own, so a line that was wrongly accepted would show up here as a
    // timeout instead of a disconnect.
    EXPECT_EQ(problem_of(supervisor->call("emit", Json{{"lines", {line}}})).code, "tunnel_disconnected")
        << line.substr(0, 80);
    // The tunnel was ready when it broke, so unlike a failed handshake this is announced as a
    // restart. The notice may come after the call has returned, hence the wait.
    EXPECT_TRUE(eventually([&] { return harness.page.count_state("restarting") == 1; })) << line.substr(0, 80);
  }
}

// The counterpart of the test above: lines that come close to breaking a rule and must leave the
// connection standing.
TEST(TunnelSupervisor, lines_at_the_edge_of_the_rules_are_accepted) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"), [](SupervisorSetup& setup) {
    // Shortened because the emit below is left to run into its deadline.
    setup.call_timeout = std::chrono::milliseconds(1500);
  });
  // 127 more levels inside the reply's own object: 128 in all.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // The reply has its members in another order and an id nobody waits for, and is simply dropped.
  // The events probe the choice of channel: `pair.` needs nothing after its dot, while `devices`
  // without a dot is not taken as a devices event and goes to the state channel.
  const std::vector<std::string> lines = {
      R"({"event":"session.opened","data":{"deviceId":""},"ts":"t1"})",
      R"({"ok":true,"id":99999,"result":)" + deep + "}",
      R"({"event":"net.state","data":null,"ts":"t2"})",
      R"({"event":"pair.","data":1,"ts":"t3"})",
      R"({"event":"devices","data":2,"ts":"t4"})",
  };
  ASSERT_FALSE(failed(supervisor->call("echo", Json::object())));
  // The emit itself gets no answer, so it times out; the connection stays.
  supervisor->call("emit", Json{{"lines", lines}});
  EXPECT_TRUE(supervisor->child_pid());
  // Its reply is written after the emitted lines on the same pipe, so once it has come they have
  // been read and the events can be collected without waiting.
  ASSERT_FALSE(failed(supervisor->call("echo", Json::object())));
  const std::vector<PageEvent> events = harness.page.events();
  // Finds an event by its time stamp, which differs on each line; "none" means that it did not
  // reach the page.
  auto channel_of = [&](const std::string& ts) {
    for (const PageEvent& e : events) {
      if (e.payload.value("ts", "") == ts) return e.channel;
    }
    return std::string("none");
  };
  EXPECT_EQ(channel_of("t1"), "tunnel://devices");
  EXPECT_EQ(channel_of("t2"), "tunnel://state");
  EXPECT_EQ(channel_of("t3"), "tunnel://pair");
  EXPECT_EQ(channel_of("t4"), "tunnel://state");
  // The opened session had an empty device id: the page is told, but there is no device to keep
  // the machine awake for.
  EXPECT_EQ(harness.keep_awake.notices(), std::vector<std::string>{});
}

// One batch of events is followed to its three receivers: the hooks that keep the paired devices,
// the keep-awake side and the page.
TEST(TunnelSupervisor, events_feed_the_paired_devices_and_the_keep_awake_thread) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"), [](SupervisorSetup& setup) {
    setup.call_timeout = std::chrono::milliseconds(1500);
  });
  // The last three lines carry the choices. A name alone renames; `revoked` wins over the name
  // beside it, so "C" is not used; and a change with neither leaves the hooks untouched.
  const std::vector<std::string> lines = {
      R"({"event":"net.state","data":{"desktop":{"id":"d_1","name":"Mesa"}},"ts":"t"})",
      R"({"event":"pair.completed","data":{"pairId":"p","device":{"id":"dev_1","name":"A","deviceKey":"k"}},"ts":"t"})",
      R"({"event":"session.opened","data":{"deviceId":"dev_1"},"ts":"t"})",
      R"({"event":"session.closed","data":{"deviceId":"dev_1"},"ts":"t"})",
      R"({"event":"devices.changed","data":{"deviceId":"dev_1","name":"B"},"ts":"t"})",
      R"({"event":"devices.changed","data":{"deviceId":"dev_1","revoked":true,"name":"C"},"ts":"t"})",
      R"({"event":"devices.changed","data":{"deviceId":"dev_2"},"ts":"t"})",
  };
  // The timeout is expected, as emit gets no answer. It also gives the reader the time to work
  // through the lines before the hooks are checked.
  EXPECT_EQ(problem_of(supervisor->call("emit", Json{{"lines", lines}})).code, "tunnel_timeout");
  // The hooks get the inner objects, `desktop` and `device`, and not the whole data, so `pairId`
  // is left out. Sessions opening and closing do not concern them.
  EXPECT_EQ(harness.hooks->calls(), (std::vector<std::string>{
                                        R"(set_desktop {"id":"d_1","name":"Mesa"})",
                                        R"(upsert_device {"id":"dev_1","name":"A","deviceKey":"k"})",
                                        "rename_device dev_1 B",
                                        "revoke_device dev_1",
                                    }));
  // Pairing and renaming send no notice, which leaves three: opened, closed and revoked. They are
  // handled on another thread, so they are waited for.
  EXPECT_TRUE(eventually([&] { return harness.keep_awake.notices().size() == 3; }));
  EXPECT_EQ(harness.keep_awake.notices(),
            (std::vector<std::string>{"opened dev_1", "closed dev_1", "revoked dev_1"}));
  // Every one of them still reaches the page, data and time stamp unchanged.
  std::size_t devices_events = 0;
  // The comparison adds 0 or 1. The five are the two session events and the three device changes;
  // net.state goes to the state channel and pair.completed to the pair channel.
  for (const PageEvent& event : harness.page.events()) devices_events += event.channel == "tunnel://devices";
  EXPECT_EQ(devices_events, 5u);
}

// The times are chosen to overlap. Counted from the first request, its call gives up at 2 s and
// its reply comes at 3 s; the second request goes out at about 2 s and is answered at about 3.5 s,
// after the late reply and before its own deadline at 4 s.
TEST(TunnelSupervisor, a_reply_after_its_deadline_is_dropped_and_the_connection_serves_on) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"), [](SupervisorSetup& setup) {
    setup.call_timeout = std::chrono::milliseconds(2000);
  });
  EXPECT_EQ(problem_of(supervisor->call("slow", Json{{"seconds", 3}})),
            (RpcProblem{"tunnel_timeout", "O núcleo do túnel não respondeu dentro do prazo.", true}));
  // Answered after the late reply came in, which the reader dropped.
  const Outcome after = supervisor->call("slow", Json{{"seconds", 1.5}});
  ASSERT_FALSE(failed(after)) << problem_of(after).message;
  // The arguments echoed back show that this is the second request's reply and not the late one,
  // which carried 3.
  EXPECT_EQ(result_of(after)["args"]["seconds"], 1.5);
}

// The page may choose the name, the approval and tor, but not the settings that belong to the
// application.
TEST(TunnelSupervisor, net_start_carries_the_edge_settings_and_is_followed_by_the_device_list) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"));
  // staticDir and proxySecret are sent with values of the page's own to show that they are
  // replaced and not merely filled in when absent.
  const Json args = {{"desktopName", "Mesa"}, {"requireApproval", true}, {"staticDir", "/the/page/own"},
                     {"proxySecret", "guess"}, {"tor", false}};
  const Outcome started = supervisor->call("net.start", args);
  ASSERT_FALSE(failed(started));
  // The caller gets the reply to net.start itself; the device list that follows goes to the hooks.
  EXPECT_EQ(result_of(started), Json({{"desktop", {{"id", "d_stand_in"}, {"name", "Mesa"}}}}));
  const std::vector<Json> requests = harness.folder.requests();
  // The handshake's hello, net.start and devices.list. The last was sent by the supervisor and is
  // already there when the call returns, so no wait is needed.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["cmd"], "net.start");
  const Json expected = {{"desktopName", "Mesa"},
                         {"requireApproval", true},
                         {"staticDir", (harness.folder.path() / "mobile").string()},
                         {"proxySecret", "s3cr3t-proxy-secret-for-the-edge-only-on-pipe"},
                         {"tor", false},
                         {"bridgeUrl", "http://127.0.0.1:3720"}};
  EXPECT_EQ(requests[1]["args"], expected);
  EXPECT_EQ(requests[2].dump(), R"({"id":3,"cmd":"devices.list","args":{}})");
  // The desktop comes from the reply to net.start and is set first; the list from the second reply
  // then replaces the devices as a whole.
  EXPECT_EQ(harness.hooks->calls(),
            (std::vector<std::string>{
                R"(set_desktop {"id":"d_stand_in","name":"Mesa"})",
                R"(replace_devices {"devices":[{"id":"dev_1","name":"Phone","deviceKey":"k1","revoked":false}]})",
            }));
}

// Calls that find no child must share one start rather than each make their own. The replies carry
// the pid of the program that wrote them, which is how the test counts children.
TEST(TunnelSupervisor, three_first_calls_at_once_start_one_child_and_all_are_answered) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"));
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < 3; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run.
    calls.push_back(std::async(std::launch::async, [&, i] { return supervisor->call("echo", Json{{"n", i}}); }));
  }
  std::set<int> pids;
  for (auto& call : calls) {
    const Outcome outcome = call.get();
    ASSERT_FALSE(failed(outcome)) << problem_of(outcome).message;
    pids.insert(result_of(outcome)["pid"].get<int>());
  }
  EXPECT_EQ(pids.size(), 1u);
  // A second start would show here even if its child had ended before answering anyone.
  EXPECT_EQ(harness.page.count_state("starting"), 1u);
}

// The restart thread is held at a gate inside its delay, which turns a race into fixed steps: the
// child dies, the restart waits, a call starts a new child, and only then does the restart go on
// and find a child already there.
TEST(TunnelSupervisor, a_ready_child_that_dies_is_restarted_once_without_replacing_a_newer_one) {
  Harness harness;
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  // Atomic because the restart thread raises it while the test thread reads it.
  std::atomic<int> delays{0};
  auto supervisor = harness.make(harness.folder.stand_in("serve"), [&](SupervisorSetup& setup) {
    // The restart thread waits here until the test lets it go on.
    setup.restart_delay = [&](int) {
      // Counted before the wait, so that the test can tell when the restart thread has reached the
      // gate.
      ++delays;
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return gate_open; });
      return std::chrono::milliseconds(0);
    };
  });
  ASSERT_FALSE(failed(supervisor->call("echo", Json::object())));
  const int first = *supervisor->child_pid();

  EXPECT_EQ(problem_of(supervisor->call("exit", Json::object())),
            (RpcProblem{"tunnel_disconnected", "O núcleo do túnel foi desconectado.", true}));
  // From here on the restart is known to be held, and the child that the next call gets cannot
  // come from it.
  ASSERT_TRUE(eventually([&] { return delays.load() == 1; }));
  EXPECT_EQ(harness.page.count_state("restarting"), 1u);
  EXPECT_TRUE(eventually([&] { return harness.keep_awake.count("forget all") == 1; }));
  EXPECT_FALSE(process_running(first));

  // A call meanwhile starts a child of its own; the restart thread, once awake, keeps it.
  const Outcome meanwhile = supervisor->call("echo", Json::object());
  ASSERT_FALSE(failed(meanwhile));
  const int second = result_of(meanwhile)["pid"];
  {
    // Set under the mutex so that the change cannot fall between the waiter's check and its sleep,
    // where the notification would be lost.
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  // The restart has finished once nothing is pending; looking at the pid earlier would not show
  // what it did.
  ASSERT_TRUE(eventually([&] { return !supervisor->restart_pending(); }));
  EXPECT_EQ(delays.load(), 1);
  EXPECT_EQ(supervisor->child_pid(), second);
  EXPECT_EQ(result_of(supervisor->call("echo", Json::object()))["pid"], second);
  // The first call's start and the one made meanwhile; the restart added none.
  EXPECT_EQ(harness.page.count_state("starting"), 2u);
}

// With a program that dies before its hello every start fails, so the background restart runs
// until the start limit stops it and the page is told "failed".
TEST(TunnelSupervisor, restart_gives_up_after_its_attempts_and_says_failed) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("die_before_hello"), [](SupervisorSetup& setup) {
    // A millisecond in place of the usual delay, so that the attempts follow one another quickly.
    setup.restart_delay = [](int) { return std::chrono::milliseconds(1); };
  });
  EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())).code, "tunnel_handshake");
  // A longer wait than elsewhere, since each attempt runs a real program.
  ASSERT_TRUE(eventually([&] { return harness.page.count_state("failed") == 1; }, 60s));
  EXPECT_FALSE(supervisor->restart_pending());
  // The first start and nine attempts used the ten starts; the tenth attempt met the limit.
  EXPECT_EQ(harness.page.count_state("starting"), 10u);
  // Giving up does not clear the count of starts, so a call made right afterwards is refused too.
  EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())).code, "tunnel_restart_limit");
}

// The clock is the test's own, so ten minutes pass by adding to a number. The relative path makes
// each start fail at once without a process, yet it still counts towards the limit.
TEST(TunnelSupervisor, the_eleventh_start_in_ten_minutes_is_refused_until_the_first_is_ten_minutes_old) {
  Harness harness;
  std::atomic<std::int64_t> now_ms{1'000'000};
  auto supervisor = harness.make("relative/quenda-tunnel", [&](SupervisorSetup& setup) {
    setup.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  });
  // The starts fall at 0, 100 and so on up to 900 ms after the first, and the clock then stands at
  // 1,000 ms.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())).code, "tunnel_start");
    now_ms += 100;
  }
  const RpcProblem refused = problem_of(supervisor->call("echo", Json::object()));
  // The first start is 1 s old, and 600 − 1 leaves 599 s until it stops counting.
  EXPECT_EQ(refused, (RpcProblem{"tunnel_restart_limit",
                                 "O núcleo do túnel falhou 10 vezes em 10 min. Nova tentativa em 599 s.", true}));
  now_ms += 599'000 - 1'000 + 500;  // the first start is 599.5 s old
  // Half a second is left and is rounded up, so that the page does not read a wait of 0 s while
  // calls are still refused.
  EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())).message,
            "O núcleo do túnel falhou 10 vezes em 10 min. Nova tentativa em 1 s.");
  // Now exactly 600 s after the first start, which is enough for it to stop counting.
  now_ms += 500;
  EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())).code, "tunnel_start");
  // The start just made took the freed place. The next oldest was made 100 ms after the first and
  // is 599.9 s old, so ten count again.
  EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())).code, "tunnel_restart_limit");
  // The ten first starts and the one let through; a refused call announces nothing.
  EXPECT_EQ(harness.page.count_state("starting"), 11u);
}

// stop() comes while another thread is blocked in a call whose reply the program holds back. That
// call must end with an error rather than wait out its deadline.
TEST(TunnelSupervisor, exit_while_a_call_waits_ends_it_and_starts_nothing_more) {
  Harness harness;
  auto supervisor = harness.make(harness.folder.stand_in("serve"));
  ASSERT_FALSE(failed(supervisor->call("echo", Json::object())));
  const int pid = *supervisor->child_pid();
  auto waiting = std::async(std::launch::async, [&] { return supervisor->call("hold", Json::object()); });
  // The hello, the echo and the hold: once the third is recorded, the call is known to be waiting
  // on the program.
  ASSERT_TRUE(eventually([&] { return harness.folder.requests().size() == 3; }));
  supervisor->stop();
  const std::string code = problem_of(waiting.get()).code;
  // Either code is right: the waiting call may hear of the lost connection or of the stop first,
  // depending on the threads.
  EXPECT_TRUE(code == "tunnel_disconnected" || code == "tunnel_stopped") << code;
  EXPECT_FALSE(process_running(pid));
  // The tunnel is asked to shut down even though a request is still unanswered, and nothing is
  // sent after that.
  EXPECT_EQ(harness.folder.requests().back()["cmd"], "shutdown");
  EXPECT_EQ(harness.page.count_state("restarting"), 0u);
  EXPECT_EQ(harness.page.states().back(), "stopped");
  EXPECT_EQ(problem_of(supervisor->call("echo", Json::object())).code, "tunnel_stopping");
  EXPECT_FALSE(supervisor->child_pid());
}

}  // namespace
}  // namespace quenda::tunnel
