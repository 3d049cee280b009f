// The real program over pipes: command line, handshake, framing, lifetime, lock and log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/child.h"
#include "cmd/session.h"
#include "edge/desktop.h"
#include "identity/store.h"
#include "pairing/fixtures.h"
#include "pairing/registry.h"
#include "phone/phone.h"
#include "support.h"

namespace quenda::tunnel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The number of replies (frames with an id) before the output ends; events are not counted.
int replies_until_end(Child& child) {
  // A line counts as 1 when its JSON has an "id" and as 0 when it does not. The loop stops once
  // line() yields nothing, and json::parse throws on a line that is not JSON, so stray text on the
  // output fails the calling test.
  int replies = 0;
  while (auto line = child.line()) replies += json::parse(*line).contains("id");
  return replies;
}

// Both outputs are compared in full, so an empty string in a case means that nothing may be
// written there. The last case spells its flag "-parent-pid" with one dash and still gets as far
// as the state directory check, which shows that both spellings parse.
TEST(Program, command_words_and_their_exit_codes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
    std::string errors;
  } cases[] = {
      {{"version"}, 0, "quenda-tunnel 0.2.1\nnetlibVersion 1.102.0\n", ""},
      {{"version", "extra"}, 2, "", ""},
      {{}, 2, "", "uso: quenda-tunnel <serve-stdio|doctor|version>\n"},
      {{"serve"}, 2, "", "comando desconhecido\n"},
      {{"serve-stdio", "--state-dir", "/tmp/x"}, 2, "", ""},
      {{"serve-stdio", "--state-dir", "/tmp/x", "--parent-pid", "0"}, 2, "", ""},
      {{"serve-stdio", "--state-dir", "/tmp/x", "--parent-pid", std::to_string(getpid()), "left"},
       2,
       "",
       ""},
      {{"serve-stdio", "--state-dir", "/tmp/x", "--parent-pid", std::to_string(getpid()),
        "--tor-bin", "tor"},
       2,
       "",
       "o caminho do Tor precisa ser absoluto\n"},
      {{"serve-stdio", "--state-dir", "relative", "-parent-pid", std::to_string(getpid())},
       2,
       "",
       "não foi possível preparar o diretório de estado\n"},
  };
  for (const auto& c : cases) {
    auto finished = run_to_end(c.args);
    // front() on an empty vector is undefined, and one case has no arguments, so that case gets a
    // label of its own.
    std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(finished.code, c.code) << shown;
    EXPECT_EQ(finished.output, c.output) << shown;
    EXPECT_EQ(finished.errors, c.errors) << shown;
  }
}

// Only a fragment of the usage text is looked for, so the rest of the flag table may change
// freely. Asking for help takes the same exit code as a bad flag, 2 and not 0.
TEST(Program, flag_parse_failure_ends_with_usage_and_code_2) {
  auto finished = run_to_end({"serve-stdio", "--no-such-flag", "1"});
  EXPECT_EQ(finished.code, 2);
  EXPECT_NE(finished.errors.find("state-dir"), std::string::npos);
  auto help = run_to_end({"doctor", "-help"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.errors.find("diretório de estado"), std::string::npos);
}

TEST(Program, doctor_prints_one_json_object) {
  TempDir dir;
  auto state = dir.path() / "s";
  // The trailing slash is deliberate: the report must repeat it in "stateDir" as typed, while the
  // path under "checks" comes back without it.
  auto finished = run_to_end({"doctor", "--state-dir", state.native() + "/"});
  EXPECT_EQ(finished.code, 0);
  // This is compared as text and not as parsed JSON, so the key order, the lack of spaces and the
  // single final newline are all part of what is checked.
  EXPECT_EQ(finished.output, R"({"checks":{"state":{"ok":true,"path":")" + state.native() +
                                 R"("}},"ok":true,"stateDir":")" + state.native() +
                                 R"(/","version":"0.2.1"})"
                                 "\n");
  // The directory did not exist before the run: doctor creates it and its tsnet folder, both open
  // to the owner alone.
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "tsnet"), 0700u);

  // /bin/true exists and runs, so this case shows that being executable is not enough to pass as
  // Tor. A failed check gives code 1, unlike the 2 of a bad command line, and the report is still
  // printed.
  auto not_tor = run_to_end({"doctor", "--state-dir", state.native(), "--tor-bin", "/bin/true"});
  EXPECT_EQ(not_tor.code, 1);
  json report = json::parse(not_tor.output);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["checks"]["tor"]["message"], "O Tor embutido não foi encontrado ou não abriu.");

  fs::create_directories(dir.path() / "target");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  // A link is refused even though it leads to a real directory, and a relative path gets the same
  // answer. "stateDir" repeats the refused root as given.
  for (std::string root : {(dir.path() / "link").native(), std::string("relative")}) {
    auto refused = run_to_end({"doctor", "--state-dir", root});
    EXPECT_EQ(refused.code, 1) << root;
    EXPECT_EQ(refused.output, R"({"checks":{"state":{"message":"O diretório de estado não está )"
                              R"(disponível.","ok":false}},"ok":false,"stateDir":")" +
                                  root + R"(","version":"0.2.1"})" + "\n")
        << root;
  }
}

// The requests build on each other within one session: the ids and the greeting used up by earlier
// steps decide what later ones get. Errors along the way must leave the session open, since the
// final shutdown is expected to be answered and to exit with 0.
TEST(Program, hello_event_comes_first_and_hello_is_answered) {
  TempDir dir;
  Child child(serve_args(dir.path()));
  json hello = next_json(child);
  EXPECT_EQ(hello["event"], "hello");
  EXPECT_EQ(hello["data"]["protocol"], 1);
  EXPECT_EQ(hello["data"]["pid"], child.pid());
  EXPECT_EQ(hello["data"]["version"], "0.2.1");
  child.send(hello_request);
  EXPECT_EQ(
      *child.line(),
      R"({"id":1,"ok":true,"result":{"capabilities":["direct","tor","pairing","devices"],"protocol":1}})");
  // Id 1 was spent on the hello request, so a different command with the same id is turned down
  // before it is carried out.
  child.send(R"({"id":1,"cmd":"net.status","args":{}})"
             "\n");
  EXPECT_EQ(next_json(child)["error"]["code"], "request_duplicate");
  // With a fresh id the duplicate rule cannot apply. Once the greeting is done, hello is no longer
  // a known command.
  child.send(R"({"id":2,"cmd":"hello","args":{"protocol":1}})"
             "\n");
  EXPECT_EQ(next_json(child)["error"]["code"], "command_unknown");
  child.send(R"({"id":3,"cmd":"shutdown","args":{}})"
             "\n");
  EXPECT_EQ(*child.line(), R"({"id":3,"ok":true,"result":{}})");
  EXPECT_EQ(child.wait(), 0);
}

TEST(Program, bad_first_request_ends_the_session_with_2) {
  struct Case {
    const char* line;
    const char* reply_code;  // nullptr: no reply at all
  } cases[] = {
      {R"({"id":5,"cmd":"net.status","args":{}})", "hello_required"},
      {R"({"id":1,"cmd":"hello","args":{"protocol":2}})", "protocol_unsupported"},
      {R"({"id":1,"cmd":"hello","args":{}})", "protocol_unsupported"},
      {R"({"id":1,"cmd":"hello","args":null})", "protocol_unsupported"},
      {R"({"id":1,"cmd":"hello","args":{"protocol":1,"extra":true}})", "protocol_unsupported"},
      {R"({"id":1,"cmd":"hello","args":{"protocol":1}} {"again":1})", nullptr},
      {R"({"id":0,"cmd":"hello","args":{"protocol":1}})", nullptr},
      {R"({"id":1,"cmd":"hello"})", nullptr},
      {"", nullptr},
  };
  // A bad greeting ends the program, so every case needs its own process. The cases fall in two
  // groups: a well-formed request that is refused gets a reply with a code, while a line that
  // breaks the framing gets silence. Both must exit with 2 and leave no pid file.
  for (const auto& c : cases) {
    TempDir dir;
    Child child(serve_args(dir.path()));
    // The hello event is the first line out. It has to be read here, or it would be taken for the
    // reply below.
    ASSERT_TRUE(child.line());
    child.send(std::string(c.line) + "\n");
    auto reply = child.line();
    if (c.reply_code == nullptr) {
      EXPECT_FALSE(reply) << c.line;
    } else {
      ASSERT_TRUE(reply) << c.line;
      EXPECT_EQ(json::parse(*reply)["error"]["code"], c.reply_code) << c.line;
    }
    EXPECT_EQ(child.wait(), 2) << c.line;
    EXPECT_FALSE(fs::exists(dir.path() / "pid")) << c.line;
  }
}

TEST(Program, no_hello_within_5s_ends_with_2) {
  TempDir dir;
  Child child(serve_args(dir.path()));
  ASSERT_TRUE(child.line());
  // Nothing is sent, so the program has to give up by itself. The 20 s is only a ceiling above the
  // 5 s deadline, leaving room for a slow machine; the exit code on the next line tells how the
  // program ended.
  EXPECT_FALSE(child.line(20s));
  EXPECT_EQ(child.wait(), 2);
}

// The over-long line is 262145 bytes, one more than the 262144 that the next test sees accepted.
// The nested one is 200000 bytes, below that limit, so it gets past the length check and exercises
// the depth of the parser instead.
TEST(Program, malformed_lines_while_serving_end_the_session_unanswered) {
  struct Case {
    std::string what;
    std::string line;
  } cases[] = {
      {"unknown field", R"({"id":2,"cmd":"net.status","args":{},"extra":1})"},
      {"trailing data", R"({"id":2,"cmd":"net.status","args":{}}{"id":3})"},
      {"not json", R"({"id":2,"cmd":)"},
      {"over-long line", std::string(262145, 'x')},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto child = greeted(dir.path());
    child->send(c.line + "\n");
    // Events may still appear before the end; what must not appear is a frame with an id. Reading
    // to the end also comes before wait(), so the output is drained by then.
    EXPECT_EQ(replies_until_end(*child), 0) << c.what;
    EXPECT_EQ(child->wait(), 2) << c.what;
    EXPECT_NE(child->error_output().find("rpc input failed"), std::string::npos) << c.what;
  }
}

TEST(Program, line_of_exactly_256_kib_is_accepted) {
  TempDir dir;
  auto child = greeted(dir.path());
  std::string head = R"({"id":2,"cmd":"net.status","args":{"pad":")";
  std::string tail = R"("}})";
  // The padding fills whatever the head and tail leave: 262144 - 42 - 3 = 262099 bytes. The
  // newline is sent separately and does not count towards the limit.
  std::string line = head + std::string(262144 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(line.size(), 262144u);
  child->send(line + "\n");
  // args_invalid is the good outcome here: the line was read and parsed whole, and only the
  // unknown "pad" argument was refused. A framing error would have ended the session without a
  // reply.
  EXPECT_EQ(reply_to(*child, 2)["error"]["code"], "args_invalid");
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// Input is closed straight after the request, with no wait for the answer. End of input must
// therefore let the command finish and its reply go out before the exit with 0.
TEST(Program, end_of_input_still_delivers_the_running_reply) {
  TempDir dir;
  auto child = greeted(dir.path());
  child->send(R"({"id":7,"cmd":"diagnostics.run","args":null})"
              "\n");
  child->close_input();
  EXPECT_EQ(reply_to(*child, 7)["ok"], true);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "pid"));
}

TEST(Program, parent_death_ends_the_tunnel_and_releases_the_lock) {
  TempDir dir;
  // A separate process plays the parent, so it can be killed while the test itself lives on.
  pid_t parent = spawn_sleeper();
  Child child(serve_args(dir.path(), parent));
  ASSERT_TRUE(child.line());
  child.send(hello_request);
  ASSERT_TRUE(child.line());
  // Seeing the pid file now gives meaning to the last check: its absence there means that it was
  // removed, not that it was never written.
  EXPECT_TRUE(fs::exists(dir.path() / "pid"));
  // Reaping matters as well as killing: a dead child that nobody has waited for stays in the
  // process table as a zombie.
  kill_and_reap(parent);
  // The parent is checked every 2 s; the limit only keeps a broken build from hanging the suite.
  EXPECT_EQ(child.wait(10s), 0) << child.error_output();
  EXPECT_FALSE(fs::exists(dir.path() / "pid"));
}

// The default action of both signals would kill the process outright. An exit code of 0 and a
// removed pid file show that they lead to an ordinary shutdown instead.
TEST(Program, termination_signal_ends_the_tunnel_in_order) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    auto child = greeted(dir.path());
    ::kill(child->pid(), signal);
    EXPECT_EQ(child->wait(), 0) << signal;
    EXPECT_FALSE(fs::exists(dir.path() / "pid")) << signal;
  }
}

TEST(Program, closed_output_ends_the_tunnel_instead_of_killing_it) {
  TempDir dir;
  auto child = greeted(dir.path());
  // Writing to a pipe with no reader raises SIGPIPE, which kills a process by default. The request
  // that follows makes the program write a reply into the closed pipe, and it must then exit with
  // 0.
  child->close_output();
  child->send(R"({"id":2,"cmd":"net.status","args":{}})"
              "\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "pid"));
}

TEST(Program, second_instance_is_refused_and_the_first_goes_on) {
  TempDir dir;
  auto first = greeted(dir.path());
  // The first instance is still running and holds the lock on this directory, so the second must
  // end by itself with a message.
  auto second = run_to_end(serve_args(dir.path()));
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.errors, "o núcleo do túnel já está em execução\n");
  first->send(R"({"id":2,"cmd":"net.status","args":{}})"
              "\n");
  EXPECT_EQ(reply_to(*first, 2)["ok"], true);
  // The refused instance must not have overwritten or removed the pid file: it still has to name
  // the first process.
  EXPECT_NE(read_file(dir.path() / "pid").find(std::to_string(first->pid())), std::string::npos);
}

TEST(Program, leftover_pid_file_of_a_live_unrelated_process_is_taken_over) {
  TempDir dir;
  pid_t unrelated = spawn_sleeper();
  {
    // The inner block closes the stream, and so flushes the record, before the program starts and
    // looks at the file.
    std::ofstream pid(dir.path() / "pid");
    pid << R"({"pid":)" << unrelated << R"(,"nonce":"00112233445566778899aabbccddeeff"})"
        << "\n";
  }
  auto child = greeted(dir.path());
  // A live process with the recorded pid is not reason enough to refuse the start. The record is
  // replaced with the new pid, a 32-character nonce and owner-only permissions.
  json record = json::parse(read_file(dir.path() / "pid"));
  EXPECT_EQ(record["pid"], child->pid());
  EXPECT_EQ(record["nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ(mode_of(dir.path() / "pid"), 0600u);
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
  kill_and_reap(unrelated);
}

// One run covers several rules that share the log: permissions are tightened, a full file is moved
// aside at the limit, and secrets are masked in the log file, on the error output and in
// logs.tail. The two values to look for enter by different routes, one as a command argument and
// one as an unknown key.
TEST(Program, log_is_private_rotates_at_its_limit_and_hides_secrets) {
  TempDir dir;
  auto state = dir.path() / "state";
  fs::create_directories(state);
  // The directory starts out open to everybody, so that the 0700 expected at the end can only come
  // from the program.
  fs::permissions(state, fs::perms::all);
  // The old log is written with exactly this size, final newline included. The few lines of this
  // run must push it over the limit, and the rotated file must then have the same size, which
  // shows that it was moved whole and nothing was appended.
  const std::size_t nearly_full = 2'097'100;
  {
    std::ofstream log(state / "tunnel.log", std::ios::binary);
    log << std::string(nearly_full - 1, 'o') << "\n";
  }
  // A folder where the onion key should be makes the start fail with a logged cause.
  fs::create_directories(state / "tor" / "onion.key");
  // The level is accepted with spaces around it and in capitals; an unknown word such as "warn" is
  // refused, as a later test shows.
  auto child = greeted(state, {"--log-level", " DEBUG "});
  child->send(R"({"id":2,"cmd":"net.start","args":{"desktopName":"pc","staticDir":"/tmp",)"
              R"("bridgeUrl":"http://127.0.0.1:9","proxySecret":"PROXY-SECRET-VALUE"}})"
              "\n");
  EXPECT_EQ(reply_to(*child, 2)["error"]["code"], "onion_key");
  // Asking for one line returns the newest, which is the failure of the net.start just answered.
  // Another command in between could put a different message there.
  child->send(R"({"id":3,"cmd":"logs.tail","args":{"lines":1}})"
              "\n");
  json tail = reply_to(*child, 3);
  ASSERT_EQ(tail["result"]["lines"].size(), 1u);
  EXPECT_EQ(tail["result"]["lines"][0]["message"], "sidecar command failed");
  // An unknown key ends the session, and its name is logged: it carries a device token here.
  child->send(R"({"id":4,"cmd":"net.status","args":{},"qdt1.DEVICE-TOKEN-VALUE":1})"
              "\n");
  EXPECT_EQ(child->wait(), 2);

  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "tunnel.log"), 0600u);
  EXPECT_EQ(fs::file_size(state / "tunnel.log.1"), nearly_full);
  std::string log = read_file(state / "tunnel.log");
  std::string errors = child->error_output();
  EXPECT_NE(log.find("rpc input failed"), std::string::npos);
  for (const std::string* text : {&log, &errors}) {
    // The masked form must be present as well as the value absent; otherwise a log that dropped
    // the message altogether would pass.
    EXPECT_NE(text->find("qdt1.[redacted]"), std::string::npos);
    EXPECT_EQ(text->find("DEVICE-TOKEN-VALUE"), std::string::npos);
    EXPECT_EQ(text->find("PROXY-SECRET-VALUE"), std::string::npos);
  }
  EXPECT_EQ(tail.dump().find("PROXY-SECRET-VALUE"), std::string::npos);
}

TEST(Program, relative_log_file_is_refused_after_the_lock_is_given_back) {
  TempDir dir;
  auto args = serve_args(dir.path());
  args.insert(args.end(), {"--log-file", "tunnel.log"});
  auto finished = run_to_end(args);
  EXPECT_EQ(finished.code, 2);
  EXPECT_EQ(finished.errors, "o caminho do log precisa ser absoluto\n");
  // The relative path is refused only after the lock was taken, so this early exit has to remove
  // the pid file as well.
  EXPECT_FALSE(fs::exists(dir.path() / "pid"));
}

TEST(Program, log_level_refused_after_lock_and_log_are_given_back) {
  TempDir dir;
  auto args = serve_args(dir.path());
  args.insert(args.end(), {"--log-level", "warn"});
  auto finished = run_to_end(args);
  EXPECT_EQ(finished.code, 2);
  EXPECT_EQ(finished.errors, "o nível de log precisa ser info ou debug\n");
  EXPECT_FALSE(fs::exists(dir.path() / "pid"));
  // The log file exists although the start was refused, which shows the order: lock first, then
  // the log, then the check of the level. The pid file is removed on this way out too.
  EXPECT_TRUE(fs::exists(dir.path() / "tunnel.log"));
}

// The reply to start_request: the network runs its direct listener and the phone edge.
void expect_started(const json& reply) {
  // ASSERT returns from this helper only, so the calling test carries on after a failure here.
  // Printing the whole reply makes the cause visible at that point.
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["edge"]["state"], "running");
  EXPECT_FALSE(reply["result"].contains("error")) << reply.dump();
  EXPECT_EQ(reply["result"]["direct"]["state"], "listening");
}

TEST(Program, pairing_and_device_commands_answer_for_a_network_that_never_ran) {
  TempDir dir;
  auto child = greeted(dir.path());
  // Arguments are checked before the state of the network: with ttlSeconds at 0 pair.begin answers
  // args_invalid, and with valid arguments net_not_ready. Only the latter is retryable, since the
  // same request can succeed once the network runs.
  struct Case {
    std::string cmd;
    json args;
    std::string code;  // empty: success
    bool retryable;
  } cases[] = {
      {"pair.begin", json::object(), "net_not_ready", true},
      {"pair.begin", {{"ttlSeconds", 0}}, "args_invalid", false},
      {"pair.cancel", {{"pairId", "p_AAAAAAAAAAA"}}, "pair_unknown", false},
      {"pair.approve", {{"pairId", "p_AAAAAAAAAAA"}}, "pair_unknown", false},
      {"pair.deny", json::object(), "args_invalid", false},
      {"devices.list", json::object(), "", false},
      {"devices.rename", {{"deviceId", "dev_x"}, {"name", "x"}}, "device_not_found", false},
      {"devices.revoke", {{"deviceId", "dev_x"}}, "device_not_found", false},
      {"devices.rotateToken", {{"deviceId", "dev_x"}}, "device_not_found", false},
  };
  // Ids may not repeat within a session, so the counter is raised before each request: the first
  // case uses 11, and the final devices.list takes the next free one.
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    child->send(request(++id, c.cmd, c.args));
    json reply = reply_to(*child, id);
    if (c.code.empty()) {
      EXPECT_EQ(reply["ok"], true) << c.cmd;
    } else {
      EXPECT_EQ(reply["error"]["code"], c.code) << c.cmd << " " << c.args.dump();
      EXPECT_EQ(reply["error"]["retryable"], c.retryable) << c.cmd;
    }
  }
  child->send(request(++id, "devices.list", json::object()));
  EXPECT_EQ(reply_to(*child, id)["result"].dump(), R"({"devices":[]})");
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

TEST(Program, first_version_registry_is_moved_aside_and_the_start_goes_on) {
  PairedState state(0);
  // This replaces whatever registry the fixture left, so the program finds an old version at its
  // first start.
  write_file(state.dir.path() / "devices.json", R"({"version":1,"devices":[]})");
  auto child = greeted(state.dir.path());
  child->send(start_request);
  expect_started(reply_to(*child, 2));
  child->send(request(3, "devices.list", json::object()));
  EXPECT_EQ(reply_to(*child, 3)["result"].dump(), R"({"devices":[]})");
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(fs::exists(state.dir.path() / "devices.json"));
  // The old file is kept byte for byte under a new name, so nothing in it is lost, and the start
  // continues with an empty list of devices.
  EXPECT_EQ(read_file(state.dir.path() / "devices.json.v1-legacy"),
            R"({"version":1,"devices":[]})");
  EXPECT_NE(read_file(state.dir.path() / "tunnel.log").find("devices.json v1 moved aside"),
            std::string::npos);
}

TEST(Program, device_commands_change_the_registry_on_disk) {
  PairedState state(2);
  auto child = greeted(state.dir.path(), {"--log-level", "debug"});
  child->send(start_request);
  expect_started(reply_to(*child, 2));
  const auto& first = state.phones[0].device;
  const auto& second = state.phones[1].device;
  child->send(request(3, "devices.list", json::object()));
  json listed = reply_to(*child, 3)["result"]["devices"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], first.id);
  EXPECT_EQ(listed[0]["deviceKey"], first.device_key);
  EXPECT_EQ(listed[0]["connected"], false);

  child->send(request(4, "devices.rename", {{"deviceId", first.id}, {"name", "Celular da Ana"}}));
  EXPECT_EQ(reply_to(*child, 4)["result"]["name"], "Celular da Ana");
  child->send(request(5, "devices.rotateToken", {{"deviceId", first.id}}));
  EXPECT_EQ(reply_to(*child, 5)["ok"], true);
  child->send(request(6, "devices.revoke", {{"deviceId", second.id}}));
  // Both counts are 0 because no phone is connected in this test; the last test revokes a device
  // with an open socket and gets 1.
  EXPECT_EQ(reply_to(*child, 6)["result"].dump(), R"({"sessions":0,"sockets":0})");
  child->send(request(7, "shutdown", json::object()));
  EXPECT_EQ(reply_to(*child, 7)["ok"], true);
  EXPECT_EQ(child->wait(), 0);

  // The file is read only after the program has exited, so it shows what was really saved and not
  // a state between two writes.
  auto text = read_file(state.dir.path() / "devices.json");
  json file = json::parse(text);
  EXPECT_EQ(file["devices"][0]["name"], "Celular da Ana");
  EXPECT_EQ(file["devices"][0]["tokenIssuedAt"], "1970-01-01T00:00:00Z");
  // A revoked device stays in the file with a mark; its entry is not deleted.
  EXPECT_EQ(file["devices"][1]["revoked"], true);
  std::string log = read_file(state.dir.path() / "tunnel.log") + child->error_output();
  for (const auto& phone : state.phones) {
    // The secret is the part of the token after its last dot: "a.b.c" would give "c". Searching
    // for that part alone also catches a leak in which the leading parts were cut off or masked.
    std::string secret = phone.token.substr(phone.token.rfind('.') + 1);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

TEST(Program, killed_in_the_middle_of_registry_writes_keeps_every_acknowledged_change) {
  PairedState state(30);
  auto child = greeted(state.dir.path());
  child->send(start_request);
  expect_started(reply_to(*child, 2));
  std::string burst;
  // Each id carries the index of its phone, so a reply can be matched whatever its order: id 107
  // belongs to phones[7]. All 30 requests go out in a single write, to keep the program busy with
  // registry changes when it is killed.
  for (std::size_t i = 0; i < state.phones.size(); ++i) {
    burst += request(100 + i, "devices.revoke", {{"deviceId", state.phones[i].device.id}});
  }
  child->send(burst);
  std::set<std::string> acknowledged;
  // Stopping at 10 of 30 leaves up to 20 revocations unread or still under way at the moment of
  // the kill.
  while (acknowledged.size() < 10) {
    json frame = next_json(*child);
    // next_json gives null once the output has ended; without this check the loop would never
    // reach 10 and would not stop.
    ASSERT_FALSE(frame.is_null());
    if (!frame.contains("id") || frame["ok"] != true) continue;
    acknowledged.insert(state.phones[frame["id"].get<std::size_t>() - 100].device.id);
  }
  ::kill(child->pid(), SIGKILL);
  // Death by signal is reported the way a shell does it: 128 + 9 = 137.
  EXPECT_EQ(child->wait(), 128 + SIGKILL);

  // SIGKILL leaves no chance to clean up, so this start on the same directory must also cope with
  // the pid file left behind.
  auto restarted = greeted(state.dir.path());
  restarted->send(start_request);
  expect_started(reply_to(*restarted, 2));
  restarted->send(request(3, "devices.list", json::object()));
  json listed = reply_to(*restarted, 3)["result"]["devices"];
  ASSERT_EQ(listed.size(), state.phones.size());
  for (const auto& device : listed) {
    // Only acknowledged revocations are binding. A device whose reply was not read may be revoked
    // or not, depending on how far the program got, so it is not checked.
    if (acknowledged.contains(device["id"])) {
      EXPECT_EQ(device["revoked"], true) << device["id"];
    }
  }
  restarted->close_input();
  EXPECT_EQ(restarted->wait(), 0);
}

// Reads events until `name`; its data, or null when the output ends first.
json event_named(Child& child, const std::string& name) {
  // Frames that do not match, replies included, are read and dropped. A caller that needs a reply
  // must therefore take it before waiting for an event.
  for (;;) {
    json frame = next_json(child);
    if (frame.is_null()) return frame;
    if (frame.value("event", "") == name) return frame["data"];
  }
}

TEST(Program, phone_scans_the_code_pairs_loads_its_page_and_keeps_a_websocket_to_the_bridge) {
  TempDir dir;
  TempDir site;
  write_file(site.path() / "mobile.html",
             "<!doctype html><style nonce=\"__QUENDA_STYLE_NONCE__\"></style>phone page");
  StandInBridge bridge;
  const std::string secret = "proxy-secret-of-the-road-0123456789abcdefghij";
  auto child = greeted(dir.path());
  child->send(request(2, "net.start",
                      {{"desktopName", "pc"},
                       {"requireApproval", false},
                       {"stun", json::array()},
                       {"tor", false},
                       {"staticDir", site.path().native()},
                       {"bridgeUrl", bridge.url()},
                       {"proxySecret", secret}}));
  json started = reply_to(*child, 2);
  expect_started(started);
  auto port = started["result"]["direct"]["port"].get<std::uint16_t>();
  auto connect = [&](std::shared_ptr<phone::PhoneKey> key) {
    phone::Options options;
    options.key = std::move(key);
    return phone::Phone::connect(phone::loopback(port), options);
  };

  // This key belongs to no paired device and no code has been issued, so the program closes the
  // connection. The same kind of key gets through further down, once pair.begin has opened a
  // pairing.
  auto stranger = connect(phone::PhoneKey::ed25519());
  auto refused = stranger->wait_closed();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 258u) << "no pairing is open yet";

  child->send(request(3, "pair.begin", json::object()));
  json begun = reply_to(*child, 3);
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  auto code = decode_code(begun["result"]["payload"].get<std::string>());
  auto key = phone::PhoneKey::ed25519();
  // The key used for the connection is also the one named in the pairing body, and later the one
  // reported to the bridge, so all three have to come from this object.
  auto phone = connect(key);
  ASSERT_TRUE(phone->handshake_completed());
  auto stream = phone->open_stream('D');
  auto paired = phone::exchange(*phone, stream, post_pair(pair_body(code, key->key_text)));
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200) << paired->body;
  auto answer = json::parse(paired->body);
  // With requireApproval false no pair.approve is sent: the device is promoted as soon as the
  // pairing request succeeds.
  json completed = event_named(*child, "pair.completed");
  EXPECT_EQ(completed["promoted"], true);
  EXPECT_EQ(completed["device"]["id"], answer["deviceId"]);

  auto page = phone::exchange(*phone, stream, phone::request_text("GET", "/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Only the end of the page is compared, because the nonce placeholder stands earlier in the file
  // and the served text there can differ from it.
  EXPECT_TRUE(page->body.ends_with("phone page"));
  EXPECT_EQ(page->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->header("Referrer-Policy"), "no-referrer");
  EXPECT_NE(page->header("Content-Security-Policy").find("'nonce-"), std::string::npos);

  // The frame is queued before the phone asks for the upgrade, so that the bridge sends it
  // together with its switch response. This covers bytes that arrive right behind the headers.
  bridge.send_with_switch(phone::encode_frame({2, true, "hi"}, false));
  auto socket = phone->open_stream('D');
  // The request carries a device id of its own, in different capitals. The bridge must receive a
  // single value, the id of the paired device, so the comparisons below use whole lists and not
  // just the first entry.
  auto switched = phone::exchange(
      *phone, socket,
      upgrade_request(answer["token"], {{"X-QUENDA-DEVICE-ID", "dev_AAAAAAAAAAAAAAAAAAAAAA"}}));
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 101) << switched->body;
  ASSERT_TRUE(bridge.wait_upgrades(1));
  auto upgrade = bridge.upgrades().at(0);
  EXPECT_EQ(upgrade.values("X-Quenda-Proxy-Secret"), std::vector<std::string>{secret});
  EXPECT_EQ(upgrade.values("X-Quenda-Device-Id"),
            std::vector<std::string>{answer["deviceId"].get<std::string>()});
  EXPECT_EQ(upgrade.values("X-Quenda-Device-Key"), std::vector<std::string>{key->key_text});
  EXPECT_EQ(upgrade.values("X-Quenda-Transport"), std::vector<std::string>{"direct"});
  // The device token ends its journey at the tunnel; the bridge is given the proxy secret and the
  // device headers instead.
  EXPECT_TRUE(upgrade.values("Authorization").empty());
  // Bytes read past the end of the response headers already belong to the WebSocket stream.
  // Starting with an empty buffer could lose the "hi" frame.
  std::string pending = switched->rest;
  EXPECT_EQ(phone::read_payload(*phone, socket, pending, 2), "hi");
  std::string sent(1 << 20, '\0');
  // i * 13 alone would repeat every 256 bytes. Adding i / 509 shifts the pattern as it goes, so
  // byte 0 is 0 but byte 512 is 1, and a lost, doubled or swapped block shows up in the
  // comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13 + i / 509);
  auto echoed = phone::echo_through(*phone, socket, pending, sent);
  // The comparison is made inside EXPECT_TRUE, so a failure does not print both strings of a
  // mebibyte.
  EXPECT_TRUE(echoed == sent) << "a mebibyte each way through the real program";
  EXPECT_EQ(event_named(*child, "session.opened")["deviceId"], answer["deviceId"]);

  child->send(request(4, "devices.revoke", {{"deviceId", answer["deviceId"]}}));
  json revoked = reply_to(*child, 4);
  ASSERT_EQ(revoked["ok"], true) << revoked.dump();
  EXPECT_EQ(revoked["result"]["sockets"], 1);
  // Revoking must also end the live connection, and with a different code from the 258 given to
  // the stranger, so the phone can tell the two apart.
  auto ended = phone->wait_closed();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 261u);

  child->send(request(5, "net.stop", json::object()));
  ASSERT_EQ(reply_to(*child, 5)["ok"], true);
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
  // The log is read after the exit, when pairing, upgrade and revocation have all had their chance
  // to write the token or the proxy secret into it.
  std::string log = read_file(dir.path() / "tunnel.log");
  EXPECT_EQ(log.find(answer["token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
}

}  // namespace
}  // namespace quenda::tunnel::testing
