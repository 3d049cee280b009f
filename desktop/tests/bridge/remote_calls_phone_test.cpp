// The phone's remote methods over a real bridge, with real shells in real pseudo-terminals: output
// on the phone's channels, the channel rules of a connection, the strict reading of arguments, the
// methods shared with the page, and what a phone leaves behind when it goes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands/states.h"
#include "remote_support.h"

namespace quenda::bridge::testing {
namespace {

// The calls form one conversation: the first terminal keeps channel 7 throughout and the one from
// call 4 takes channel 8, so the later refusals and registry counts depend on the earlier calls
// having succeeded.
TEST(RemoteTerminals, a_spawned_shell_talks_on_the_phones_channel_and_one_channel_serves_one_terminal) {
  Bridge bridge(remote_calls());
  auto phone = bridge.phone(token_headers());

  Json args = spawn_args({{"__channel__", 7}});
  args["tag"] = nullptr;  // null is the same as leaving it out
  args["cursorRow"] = nullptr;
  phone->call(1, "pty_spawn", args);
  const Json info = value_of(*phone, 1);
  ASSERT_TRUE(info.is_object());
  const auto id = info["id"].get<std::uint32_t>();
  ASSERT_EQ(bridge.terminals->list().size(), 1u);
  // The whole answer is compared with the listed session, so any field that differs between the
  // spawn answer and the terminal's own description fails here.
  EXPECT_EQ(info, Json(terminal::info_json(bridge.terminals->list()[0])));
  EXPECT_EQ(info["alive"], true);

  phone->call(2, "pty_write", {{"id", id}, {"data", "echo hi\n"}});
  EXPECT_EQ(value_of(*phone, 2), Json(nullptr));
  const std::string said = read_channel_until(*phone, 7, ran_echo_hi);
  EXPECT_TRUE(ran_echo_hi(said)) << Json(said).dump();

  // The same terminal on the same channel again: the ring comes back after its replay notice.
  phone->call(3, "pty_attach", {{"onOutput", Json::array({7})}, {"id", id}});
  EXPECT_EQ(value_of(*phone, 3)["id"], id);
  // Output from the first attachment may still arrive ahead of the notice. The loop passes over
  // those binary frames and stops at the first text message, or with nothing if no message comes.
  std::optional<PhoneMessage> notice;
  while ((notice = phone->next()) && notice->kind == PhoneMessage::Kind::binary) {
  }
  ASSERT_TRUE(notice);
  const Json replay = Json::parse(notice->data, nullptr, false);
  ASSERT_EQ(replay.value("type", ""), "channel") << notice->data;
  EXPECT_EQ(replay["channel"], 7);
  EXPECT_EQ(replay["message"]["type"], "replay");
  EXPECT_EQ(replay["message"]["offset"], 0);
  const auto length = replay["message"]["length"].get<std::size_t>();
  const auto ring = phone->next();
  ASSERT_TRUE(ring && ring->kind == PhoneMessage::Kind::binary);
  // The length in the notice counts ring bytes only. The frame is four bytes longer because it
  // starts with the channel number.
  EXPECT_EQ(ring->data.size(), 4 + length);
  EXPECT_EQ(ring->data.substr(0, 4), channel_prefix(7));
  EXPECT_TRUE(ran_echo_hi(ring->data.substr(4))) << Json(ring->data.substr(4)).dump();
  // Attaching again to the same channel replaces the registration instead of adding a second one.
  EXPECT_EQ(registry_size(bridge), 1u);

  // Another terminal cannot take channel 7, by attach or by spawn.
  phone->call(4, "pty_spawn", spawn_args({{"__channel__", 8}}));
  const auto other = value_of(*phone, 4)["id"].get<std::uint32_t>();
  // The reference is written here as an object and in call 3 as an array. Both spellings name the
  // same channel, so the ownership rule has to hold for either.
  phone->call(5, "pty_attach", {{"onOutput", {{"__channel__", 7}}}, {"id", other}});
  EXPECT_EQ(error_of(*phone, 5), i18n::tr("native.error.channelOwned"));
  phone->call(6, "pty_spawn", spawn_args({{"__channel__", 7}}));
  EXPECT_EQ(error_of(*phone, 6), i18n::tr("native.error.channelOwned"));
  // Still two terminals after the refused spawn: a channel that is taken must not leave behind a
  // shell that nobody can reach.
  EXPECT_EQ(bridge.terminals->list().size(), 2u);
  EXPECT_EQ(registry_size(bridge), 2u);

  // Acknowledgements of an unregistered terminal, or on another channel, are no-ops, not errors.
  phone->call(7, "pty_ack", {{"id", other}, {"channel", 7}, {"bytes", 10}});
  EXPECT_EQ(value_of(*phone, 7), Json(nullptr));
  phone->call(8, "pty_ack", {{"id", 999}, {"bytes", 10}});
  EXPECT_EQ(value_of(*phone, 8), Json(nullptr));
  phone->call(9, "pty_ack", {{"id", id}, {"channel", 7}, {"bytes", 10}});
  EXPECT_EQ(value_of(*phone, 9), Json(nullptr));

  phone->call(10, "pty_kill", {{"id", other}});
  EXPECT_EQ(value_of(*phone, 10), Json(nullptr));
  // Killing the second terminal also ends its registration, which leaves only the one on channel
  // 7.
  EXPECT_EQ(registry_size(bridge), 1u);
}

// The phone takes every frame but never sends pty_ack, so what gets it detached is the count of
// unacknowledged bytes and not a connection that has stopped reading.
TEST(RemoteTerminals, a_phone_that_reads_but_never_acknowledges_a_flood_is_detached_from_it) {
  Bridge bridge(remote_calls());
  auto phone = bridge.phone(token_headers());
  phone->call(1, "pty_spawn", spawn_args({{"__channel__", 7}}));
  const auto id = value_of(*phone, 1)["id"].get<std::uint32_t>();
  phone->call(2, "pty_write", {{"id", id}, {"data", "yes\n"}});
  EXPECT_EQ(value_of(*phone, 2), Json(nullptr));
  // The notice is compared as exact text, so the order of its keys is part of what is checked.
  const std::string detached = R"({"type":"channel","channel":7,"message":{"type":"detached","reason":"lagged"}})";
  std::optional<PhoneMessage> message;
  std::size_t flooded = 0;
  // `yes` never ends by itself, so the loop ends only with the detach notice or when no further
  // message comes. The assertion after it tells the two apart.
  while ((message = phone->next()) && !(message->kind == PhoneMessage::Kind::text && message->data == detached)) {
    if (message->kind == PhoneMessage::Kind::binary) flooded += message->data.size() - 4;
  }
  ASSERT_TRUE(message) << "no detach after " << flooded << " bytes";
  // Only payload bytes were counted, without the four of the channel number. The phone must have
  // been sent more than the limit before it is dropped.
  EXPECT_GT(flooded, terminal::kUnackedLimit);
  // The session itself goes on.
  phone->call(3, "pty_kill", {{"id", id}});
  // A null answer shows that the session was still there to kill: pty_kill on an id without a
  // session answers with an error instead.
  EXPECT_EQ(value_of(*phone, 3), Json(nullptr));
}

// A few MB of a build's output in a file: numbered lines, some coloured, some with accents.
std::string build_log(std::size_t bytes) {
  std::string log;
  for (std::size_t line = 0; log.size() < bytes; ++line) {
    const std::string number = std::to_string(line);
    if (line % 10 == 0) {
      log += "\x1b[32mok\x1b[0m passo " + number + " compilado em src/modulo" + std::to_string(line % 97) + ".ts\n";
    } else {
      log += "linha " + number + " de saída do processo com algum texto a mais\n";
    }
  }
  return log;
}

// The terminal's rendering of `text`: each line feed leaves as carriage return and line feed.
std::string as_printed(const std::string& text) {
  std::string printed;
  // Each line of the log is longer than 40 bytes, so one spare byte per 40 covers all the added
  // carriage returns without another allocation.
  printed.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') printed += '\r';
    printed += c;
  }
  return printed;
}

// A `cat` of a large file on a phone's channel, the phone acknowledging what it has read in the
// steps of each rule: every byte arrives once and in order, the line printed after it follows, and
// the phone is never dropped. Where the phone waits until the pump has had to stop, the pump goes
// on each time when woken by the acknowledgement, not when its longest wait runs out.
TEST(RemoteTerminals, a_flood_acknowledged_in_steps_arrives_whole_and_in_order_followed_by_the_next_line) {
  // Each rule gets a bridge, shell and phone of its own, so stalls recorded under one cannot count
  // for the other.
  struct Rule {
    const char* name;
    // A step one past the limit works only because the pump sends beyond the limit before it
    // stops. If it stopped at the limit or earlier, the phone would never reach its step and both
    // sides would wait.
    std::uint64_t step;  // the phone acknowledges everything read once this much is unacknowledged
    // Only true is checked, by asking for at least one stall. With false a stall is allowed, since
    // a slow reader may cause one.
    bool pump_stops;
  };
  const Rule rules[] = {
      {"the page's 32 KiB steps", 32 * 1024, false},
      {"only once the pump has had to stop", terminal::kUnackedLimit + 1, true},
  };
  const std::string log = build_log(3'000'000);
  // The markers include their line ending, so the text after the start marker begins with the
  // first byte of the file.
  const std::string start = "INICIO-2\r\n";
  const std::string end = "FIM-42\r\n";
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    Bridge bridge(remote_calls());
    const auto file = bridge.terminals->home() / "build.log";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the shell is asked to print it.
    std::ofstream(file, std::ios::binary) << log;
    auto phone = bridge.phone(token_headers());
    phone->call(1, "pty_spawn", spawn_args({{"__channel__", 4}}));
    const auto id = value_of(*phone, 1)["id"].get<std::uint32_t>();
    // The shell computes both markers, so its echo of the typed line shows neither.
    phone->call(2, "pty_write", {{"id", id}, {"data", "echo INICIO-$((1+1)); cat '" + file.string() + "'; echo FIM-$((40+2))\n"}});

    std::string received;
    std::size_t from = std::string::npos;  // where the start marker is, once it came
    std::size_t to = std::string::npos;    // where the end marker after it is, once it came
    std::uint64_t unacknowledged = 0;
    // The last call number used so far. Acknowledgements count on from it, so the first of them is
    // call 3.
    std::uint64_t call = 2;
    bool detached = false;
    while (to == std::string::npos) {
      const auto message = phone->next();
      if (!message) break;
      // Answers to the acknowledgements arrive among the output as text. They are skipped, and
      // only a detach notice is remembered.
      if (message->kind == PhoneMessage::Kind::text) {
        detached = detached || message->data.find(R"("detached")") != std::string::npos;
        continue;
      }
      if (message->kind != PhoneMessage::Kind::binary) break;
      ASSERT_EQ(message->data.substr(0, 4), channel_prefix(4));
      // Only the new bytes, and the few before them a marker may have begun in, are searched.
      const std::size_t before = received.size();
      // With a std::string as its first argument, append takes the 4 as a starting position:
      // everything after the channel number is added, not the first four bytes.
      received.append(message->data, 4);
      // The start marker is 10 bytes long. With 1000 bytes received before, the search begins at
      // 990, and with 5 it begins at 0; the min keeps the unsigned subtraction from wrapping
      // round.
      if (from == std::string::npos) from = received.find(start, before - std::min(before, start.size()));
      // The search never starts before the start marker, so the end marker found is one that
      // follows it.
      if (from != std::string::npos) to = received.find(end, std::max(from, before - std::min(before, end.size())));
      unacknowledged += message->data.size() - 4;
      if (unacknowledged >= rule.step) {
        // One acknowledgement covers everything read since the last one, so the reported amounts
        // add up to the bytes received without counting any twice. What remains below a step when
        // the end marker arrives stays unacknowledged.
        phone->call(++call, "pty_ack", {{"id", id}, {"channel", 4}, {"bytes", unacknowledged}});
        unacknowledged = 0;
      }
    }
    EXPECT_FALSE(detached);
    ASSERT_NE(to, std::string::npos) << received.size() << " bytes came, ending with "
                                     << Json(received.substr(received.size() - std::min<std::size_t>(received.size(), 200))).dump();
    // Just the bytes between the markers, with neither marker included. The three commands share
    // one typed line, so no prompt comes between them.
    const std::string printed = received.substr(from + start.size(), to - from - start.size());
    const std::string expected = as_printed(log);
    // Compared by size and first difference: a 3 MB dump helps no one.
    EXPECT_EQ(printed.size(), expected.size());
    // This form of mismatch stops at the end of the shorter text. Both iterators are at their ends
    // only if the texts agree in length and in every byte.
    const auto differs = std::mismatch(printed.begin(), printed.end(), expected.begin(), expected.end());
    EXPECT_TRUE(differs.first == printed.end() && differs.second == expected.end())
        << "first difference at byte " << (differs.first - printed.begin()) << ": got "
        << Json(std::string(differs.first, std::min(differs.first + 80, printed.end()))).dump() << ", wanted "
        << Json(std::string(differs.second, std::min(differs.second + 80, expected.end()))).dump();

    auto found = bridge.terminals->find(id);
    ASSERT_TRUE(found.ok());
    const auto flow = found.value().output->flow_record();
    if (rule.pump_stops) {
      // Without a stall the pump would never have had to be woken, and the check on how it resumed
      // would prove nothing.
      EXPECT_GT(flow.stalls, 0u);
    }
    EXPECT_FALSE(flow.resumed_at_time_limit);
  }
}

// One lease number is followed through its life: a renewal keeps the number and takes the new
// size, a release hands the view back to the desktop, and a renewal after that is refused although
// the number was once valid.
TEST(RemoteTerminals, a_phone_claims_renews_and_releases_a_view_by_its_lease) {
  Bridge bridge(remote_calls());
  auto phone = bridge.phone(token_headers());
  phone->call(1, "pty_spawn", spawn_args({{"__channel__", 1}}));
  const auto id = value_of(*phone, 1)["id"].get<std::uint32_t>();
  phone->call(2, "pty_view_claim", {{"id", id}, {"cols", 100}, {"rows", 30}});
  const Json claimed = value_of(*phone, 2);
  EXPECT_EQ(claimed["owner"], "remote");
  EXPECT_EQ(claimed["cols"], 100);
  const auto lease = claimed["leaseId"].get<std::uint64_t>();
  phone->call(3, "pty_view_renew", {{"id", id}, {"leaseId", lease}, {"cols", 90}, {"rows", 20}});
  const Json renewed = value_of(*phone, 3);
  EXPECT_EQ(renewed["leaseId"], lease);
  EXPECT_EQ(renewed["cols"], 90);
  phone->call(4, "pty_view_release", {{"id", id}, {"leaseId", lease}});
  EXPECT_EQ(value_of(*phone, 4)["owner"], "local");
  phone->call(5, "pty_view_renew", {{"id", id}, {"leaseId", lease}, {"cols", 90}, {"rows", 20}});
  EXPECT_EQ(error_of(*phone, 5), i18n::tr("native.error.controlExpired"));
}

TEST(RemoteArguments, each_bad_argument_is_named_and_the_first_one_wins) {
  Bridge bridge(remote_calls());
  auto phone = bridge.phone(token_headers());
  // The remaining spawn arguments, all valid, so that the argument placed in front of them is the
  // only wrong one.
  const std::string spawn_rest = R"("cwd":"","cols":80,"rows":24)";
  // The fields of a presentation up to its order, left unclosed so that each case can add its own
  // ending.
  const std::string presentation = R"("name":"a","subtitle":"b","pinned":false)";
  // Each case holds a method, its arguments as JSON text and the argument the error must name.
  // Limits are tried just outside the range: 65536 columns is one past 16 bits and 4294967296 one
  // past 32 bits. Where several arguments are wrong or absent, as with {"id":"1","cols":-1}, the
  // expected name is the one read first, here id.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cwd":"","cols":80.0,"rows":24})", "cols"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cwd":"","cols":8e1,"rows":24})", "cols"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cwd":"","cols":-1,"rows":24})", "cols"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cwd":"","cols":"80","rows":24})", "cols"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cwd":"","cols":65536,"rows":24})", "cols"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cwd":"","cols":80})", "rows"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cols":80,"rows":24})", "cwd"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"tag":5,)" + spawn_rest + "}", "tag"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cursorRow":"3",)" + spawn_rest + "}", "cursorRow"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7},"cursorCol":1.5,)" + spawn_rest + "}", "cursorCol"},
      {"pty_spawn", R"({"onOutput":{"__channel__":7,"x":1},)" + spawn_rest + "}", "onOutput"},
      {"pty_spawn", R"({"onOutput":7,)" + spawn_rest + "}", "onOutput"},
      {"pty_spawn", R"({"onOutput":[],)" + spawn_rest + "}", "onOutput"},
      {"pty_spawn", R"({"onOutput":{"__channel__":4294967296},)" + spawn_rest + "}", "onOutput"},
      {"pty_spawn", R"({"onOutput":null,)" + spawn_rest + "}", "onOutput"},
      {"pty_spawn", "{" + spawn_rest + "}", "onOutput"},
      {"pty_spawn", R"({"onOutput":{"channel":7},"cols":-1})", "onOutput"},
      {"pty_attach", R"({"onOutput":[7],"id":"1"})", "id"},
      {"pty_write", R"({"id":1,"data":5})", "data"},
      {"pty_write", R"({"id":1,"data":"x","binary":"yes"})", "binary"},
      {"pty_ack", R"({"id":1,"channel":"7","bytes":1})", "channel"},
      {"pty_ack", R"({"id":1,"bytes":1.5})", "bytes"},
      {"pty_ack", R"({"id":-1,"bytes":1})", "id"},
      {"pty_kill", R"({"id":4294967296})", "id"},
      {"pty_view_claim", R"({"id":1,"cols":80,"rows":70000})", "rows"},
      {"pty_view_claim", R"({"id":"1","cols":-1})", "id"},
      {"pty_view_renew", R"({"id":1,"leaseId":-1,"cols":80,"rows":24})", "leaseId"},
      {"pty_view_release", R"({"id":1,"leaseId":1.0})", "leaseId"},
      {"pty_presentation", R"({"id":1,"presentation":{)" + presentation + R"(,"order":1,"extra":1}})", "presentation"},
      {"pty_presentation", R"({"id":1,"presentation":{)" + presentation + R"(,"order":1.0}})", "presentation"},
      {"pty_presentation", R"({"id":1,"presentation":{)" + presentation + R"(,"order":1,"color":5}})", "presentation"},
      {"pty_presentation", R"({"id":1})", "presentation"},
      {"pty_launch_agent", R"({"id":1,"agent":"claude"})", "profile"},
      {"agent_profile_select", R"({"agent":"claude","id":5})", "id"},
      {"agent_profile_create", R"({"agent":"claude"})", "name"},
      {"list_dirs", R"({"path":5})", "path"},
  };
  std::uint64_t call = 0;
  for (const auto& [method, args, name] : cases) {
    ++call;
    // The call is put together as text so that 80.0, 8e1 and 1.0 reach the bridge exactly as
    // spelled.
    phone->send_text(R"({"type":"call","id":)" + std::to_string(call) + R"(,"cmd":")" + method + R"(","args":)" +
                     args + "}");
    EXPECT_EQ(error_of(*phone, call), invalid(name)) << method << " " << args;
  }
  // None of the refused spawns may have started a shell or registered a channel before its
  // arguments were found wrong.
  EXPECT_EQ(bridge.terminals->list().size(), 0u);
  EXPECT_EQ(registry_size(bridge), 0u);

  // The widest channel number and a presentation of the right kinds pass their reading.
  phone->call(++call, "pty_spawn", spawn_args(Json::array({4294967295u})));
  const auto id = value_of(*phone, call)["id"].get<std::uint32_t>();
  phone->call(++call, "pty_presentation",
              {{"id", id}, {"presentation", {{"name", "a"}, {"subtitle", "b"}, {"pinned", true}, {"order", 3},
                                             {"color", nullptr}, {"revision", 9}}}});
  // The answer is 1 although the presentation carried revision 9, so the number the phone sends is
  // not what comes back.
  EXPECT_EQ(value_of(*phone, call), 1);
}

// Each shared method is called through the phone and its body is called directly with the same
// state, and the two answers must be equal.
TEST(RemoteMethods, the_shared_methods_answer_as_the_pages_commands_and_desktop_ones_are_refused) {
  Bridge bridge(remote_calls());
  Preferences preferences = default_preferences();
  // One folder with a .git inside it serves both listings: it is the single entry of list_dirs and
  // the single repository of list_repo_dirs.
  std::filesystem::create_directories(bridge.terminals->home() / "Projects" / "app" / ".git");
  // The root is written with a tilde while the folder was made under the bridge's own home, so the
  // repository is found only if the tilde stands for that home.
  preferences.project_roots = {"~/Projects"};
  auto prefs = std::make_shared<PrefsState>(preferences, std::nullopt);
  bridge.app->states().manage(prefs);
  auto usage = std::make_shared<UsageCache>();
  bridge.app->states().manage(usage);
  const commands::Caller caller{bridge.app, {}};
  auto phone = bridge.phone(token_headers());

  const std::string projects = (bridge.terminals->home() / "Projects").string();
  phone->call(1, "list_dirs", {{"path", projects}});
  const Json listing = value_of(*phone, 1);
  EXPECT_EQ(listing, body_value(commands::body::list_dirs(caller, *prefs, projects)));
  // Equality alone would also hold for two empty listings, so the number of entries is checked as
  // well.
  EXPECT_EQ(listing["entries"].size(), 1u) << listing.dump();
  phone->call(2, "list_repo_dirs");
  const Json repos = value_of(*phone, 2);
  EXPECT_EQ(repos, body_value(commands::body::list_repo_dirs(caller, *prefs)));
  EXPECT_EQ(repos["repos"].size(), 1u) << repos.dump();
  phone->call(3, "ai_usage");
  EXPECT_EQ(value_of(*phone, 3), body_value(commands::body::ai_usage(caller, *usage, *bridge.terminals)));
  phone->call(4, "pty_list");
  EXPECT_EQ(value_of(*phone, 4), Json::array());
  phone->call(5, "pty_kill", {{"id", 77}});
  EXPECT_EQ(error_of(*phone, 5), i18n::tr("native.error.sessionEnded"));

  // Below the session loop, which refuses them first, the dispatcher refuses them too.
  auto session = std::make_shared<BridgeSession>(99, std::nullopt, [] {});
  const auto refused = commands::dispatch_remote_call(bridge.app, session, "fs_read_text", Json::object());
  ASSERT_TRUE(std::holds_alternative<RemoteFailure>(refused));
  EXPECT_EQ(std::get<RemoteFailure>(refused).text, i18n::tr("native.error.desktopOnly"));
}

// The inodes of the TCP sockets on either end of which is the bridge's port.
std::set<std::string> bridge_socket_inodes(std::uint16_t port) {
  // Entries are built as "socket:[inode]", the text a descriptor link in /proc shows for a socket,
  // so they can be compared directly with what descriptors_of returns.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line of the table holds the column titles.
  std::getline(table, line);
  char hex[8];
  // The table writes addresses and ports in upper-case hexadecimal, so port 8080 is looked for as
  // ":1F90". The colon ties the match to the whole port field.
  std::snprintf(hex, sizeof hex, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.ends_with(hex) || remote.ends_with(hex)) inodes.insert("socket:[" + inode + "]");
  }
  return inodes;
}

std::vector<std::string> descriptors_of(int pid) {
  std::vector<std::string> targets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  // Opening the folder throws if the process no longer exists, so a dead shell fails the test
  // instead of looking like one without descriptors.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    char target[256];
    // readlink writes no terminating zero, so the text is built from the returned length. A
    // descriptor closed in the meantime gives -1 and is left out.
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n > 0) targets.emplace_back(target, static_cast<std::size_t>(n));
  }
  return targets;
}

TEST(RemoteTerminals, a_phones_shell_holds_no_bridge_socket_and_a_disconnect_returns_its_views) {
  Bridge bridge(remote_calls());
  auto phone = bridge.phone(token_headers());
  phone->call(1, "pty_spawn", spawn_args({{"__channel__", 3}}));
  const Json info = value_of(*phone, 1);
  const auto id = info["id"].get<std::uint32_t>();
  const int pid = info["pid"].get<int>();

  // Collected while the phone is still connected, since its connection has to be in the table for
  // the comparison to cover it.
  const auto sockets = bridge_socket_inodes(bridge.port);
  ASSERT_GE(sockets.size(), 2u);  // the listener and the phone's connection at least
  const auto held = descriptors_of(pid);
  // With an empty list the loop below would pass without having compared anything.
  EXPECT_FALSE(held.empty());
  for (const std::string& target : held) EXPECT_FALSE(sockets.contains(target)) << target;

  phone->call(2, "pty_view_claim", {{"id", id}, {"cols", 100}, {"rows", 30}});
  EXPECT_EQ(value_of(*phone, 2)["owner"], "remote");
  phone->close();
  // The proof is an event for this terminal that names the desktop as owner. It is polled for
  // because the bridge notices the closed connection in its own time.
  auto given_back = [&] {
    for (const auto& [event, payload] : bridge.app->events()) {
      if (event == "pty://view" && payload.value("id", 0u) == id && payload.value("owner", "") == "local") return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(given_back));
  // The shell outlives the phone, with no output going to it any more.
  auto found = bridge.terminals->find(id);
  ASSERT_TRUE(found.ok());
  // The bridge is new and this was its only phone, so the connection asked about is number 1.
  EXPECT_FALSE(found.value().output->is_subscriber(terminal::ViewOwner::remote_connection(1)));
  // Signal 0 delivers nothing. A result of 0 only says that the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace quenda::bridge::testing
