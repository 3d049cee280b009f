// Open bridge sessions driven by the phone simulator: calls and their limits, order and refusals;
// pings; the outgoing queue's limits; forwarded events and released views; revocation; the log;
// the connection limit and a bridge that runs out of descriptors.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "bridge_support.h"
#include "lib/stderr_capture.h"
#include "workspace/terminal/support.h"

namespace quenda::bridge::testing {
namespace {

using Json = nlohmann::json;
using terminal::testing::RecordingChannel;

std::string result_text(const std::optional<Json>& result) { return result ? result->dump() : "(none)"; }

// A dispatcher whose methods the test scripts.
using Method = std::function<RemoteOutcome(const std::shared_ptr<BridgeSession>&, const Json& args)>;
// Looks a call up by its exact method name in the test's map. A name the test did not script comes
// back as a failure carrying that name, so an unforeseen call shows up in the compared result
// instead of leaving the phone without an answer.
RemoteCallDispatcher scripted(std::map<std::string, Method> methods) {
  return [methods = std::move(methods)](const std::shared_ptr<BridgeSession>& session, const std::string& method,
                                        const Json& args) -> RemoteOutcome {
    auto it = methods.find(method);
    if (it == methods.end()) return RemoteFailure{"sem roteiro: " + method};
    return it->second(session, args);
  };
}

TEST(BridgeCalls, the_build_without_remote_methods_answers_through_the_socket) {
  Bridge bridge;
  auto phone = bridge.phone(token_headers());
  phone->call(1, "pty_list");
  EXPECT_EQ(result_text(phone->result(1)),
            R"({"error":"command `pty_list` is not available in this build","id":1,"ok":false,"type":"result"})");
}

TEST(BridgeCalls, refusals_answer_at_once_and_leave_the_session_open) {
  // The gate is declared before the bridge, so it is destroyed after it: the scripted handlers
  // hold it by reference and run on the bridge's side.
  Gate gate;
  Bridge bridge(with_calls(scripted({{"pty_list", [&](const auto&, const Json&) -> RemoteOutcome {
                                            gate.wait();
                                            return Json::array();
                                          }},
                                         {"agent_profiles", [](const auto&, const Json&) -> RemoteOutcome {
                                            // Built as ordered_json with "b" first, then converted
                                            // to Json, whose object keys are sorted. The frame
                                            // checked below must therefore show "a" before "b".
                                            return Json(nlohmann::ordered_json{{"b", 1}, {"a", 2}});
                                          }}})));
  auto phone = bridge.phone(token_headers());
  phone->call(5, "pty_list");  // stays in flight
  // The args are an array here, not an object. The id is also one still in flight, which would end
  // the session on a well-formed call; getting a plain refusal shows that the arguments are
  // checked before the id is.
  phone->send_text(R"({"type":"call","id":5,"cmd":"pty_list","args":[]})");
  EXPECT_EQ(result_text(phone->result(5)), R"({"error":"Argumentos inválidos.","id":5,"ok":false,"type":"result"})");
  // The first name differs from a scripted method only in case, so this also pins that command
  // names are matched case-sensitively. Both calls again reuse id 5 while the first call holds it.
  for (const char* cmd : {"PTY_LIST", "fs_read_text"}) {
    phone->call(5, cmd);
    EXPECT_EQ(result_text(phone->result(5)),
              R"({"error":"Disponível só no computador.","id":5,"ok":false,"type":"result"})");
  }
  phone->call(0, "agent_profiles");
  // Reads the raw message rather than result(), which returns parsed Json: dumping that again
  // would sort the keys by itself and hide the order the bridge sent. The call also shows that 0
  // is a valid id.
  const auto sorted = phone->next();
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->data, R"({"id":0,"ok":true,"type":"result","value":{"a":2,"b":1}})");
  // Four calls under id 5 came after the first one, and each was refused. The first must still
  // deliver its own value.
  gate.open();
  EXPECT_EQ(result_text(phone->result(5)), R"({"id":5,"ok":true,"type":"result","value":[]})");
}

TEST(BridgeCalls, the_seventeenth_call_in_flight_is_refused_and_its_id_is_free_at_once) {
  Gate gate;
  // Atomic because the sixteen handlers increment it while they are all in progress together.
  std::atomic<int> running{0};
  Bridge bridge(with_calls(scripted({{"pty_list", [&](const auto&, const Json&) -> RemoteOutcome {
                                            ++running;
                                            gate.wait();
                                            return Json(true);
                                          }}})));
  auto phone = bridge.phone(token_headers());
  for (std::uint64_t id = 1; id <= 16; ++id) phone->call(id, "pty_list");
  // Waits until sixteen handlers are blocked on the gate, which shows that the calls really run
  // side by side and that none can finish before the seventeenth is sent.
  ASSERT_TRUE(eventually([&] { return running == 16; }));
  const std::string too_many = R"({"error":"Muitas chamadas simultâneas. Tente novamente.","id":17,"ok":false,"type":"result"})";
  phone->call(17, "pty_list");
  EXPECT_EQ(result_text(phone->result(17)), too_many);
  // The same id again, on purpose. Had the refusal left 17 marked as in flight, this call would
  // count as a repeated id and end the session instead of drawing the same refusal.
  phone->call(17, "pty_list");
  EXPECT_EQ(result_text(phone->result(17)), too_many);
  gate.open();
  for (std::uint64_t id = 1; id <= 16; ++id) EXPECT_TRUE(phone->result(id)) << id;
  phone->call(17, "pty_list");
  EXPECT_EQ(result_text(phone->result(17)), R"({"id":17,"ok":true,"type":"result","value":true})");
}

TEST(BridgeCalls, a_call_repeating_an_id_in_flight_ends_the_session) {
  StderrCapture log;
  Gate gate;
  Bridge bridge(with_calls(scripted({{"pty_list", [&](const auto&, const Json&) -> RemoteOutcome {
                                            gate.wait();
                                            return Json(true);
                                          }}})));
  auto phone = bridge.phone(device_headers("dev_1", "key-1"));
  phone->call(3, "pty_list");
  phone->call(3, "pty_list");
  // The first call is still held by the gate, so the second one finds id 3 taken. Unlike the
  // refusals for bad arguments or too many calls, this costs the phone its connection, and it is
  // told no reason: the code is 0.
  const PhoneMessage end = phone->end();
  EXPECT_EQ(end.kind, PhoneMessage::Kind::closed);
  EXPECT_EQ(end.code, 0);
  EXPECT_TRUE(log.wait_for("Ponte encerrada para o dispositivo dev_1: id de chamada repetido\n"));
  // The first call's handler is still waiting; it is released before the bridge and the gate go
  // out of scope.
  gate.open();
}

TEST(BridgeCalls, terminal_writes_keep_their_order_around_a_slow_unordered_call) {
  Gate gate;
  // The handlers need the bridge's terminals, but they have to exist before the bridge does. They
  // reach it through this pointer, which must be set before a phone can call them.
  Bridge* self = nullptr;
  Bridge bridge(with_calls(scripted({
                     {"pty_write", [&](const auto&, const Json& args) -> RemoteOutcome {
                        // The first write is slow: a second that overtook it would land first.
                        if (args["data"] == "first-") std::this_thread::sleep_for(300ms);
                        auto done = self->terminals->write_input(args["id"].get<std::uint32_t>(),
                                                                 args["data"].get<std::string>(), false);
                        if (!done.ok()) return RemoteFailure{done.error()};
                        return Json(nullptr);
                      }},
                     {"pty_list", [&](const auto&, const Json&) -> RemoteOutcome {
                        gate.wait();
                        return Json::array();
                      }}})));
  self = &bridge;
  auto output = std::make_shared<RecordingChannel>();
  // The shell is started directly on the bridge's terminals as the desktop's, so its output lands
  // in the recording channel and the phone takes part only by writing.
  auto shell = bridge.terminals->spawn("", 80, 24, "", terminal::ViewOwner::desktop(), output);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const std::uint32_t id = shell.value().id;
  // The shell echoes what it is typed; stty keeps the line from being cooked twice.
  ASSERT_TRUE(bridge.terminals->write_input(id, "stty -echo; cat\n", false).ok());
  auto phone = bridge.phone(token_headers());
  // Three calls go out back to back without waiting for answers: a slow write, a list blocked on
  // the gate, and a second write. The writes must run one after the other, while the list may
  // neither delay them nor be delayed.
  phone->call(1, "pty_write", {{"id", id}, {"data", "first-"}});
  phone->call(2, "pty_list");
  phone->call(3, "pty_write", {{"id", id}, {"data", "second\n"}});
  EXPECT_EQ(result_text(phone->result(1)), R"({"id":1,"ok":true,"type":"result","value":null})");
  // Call 3 answers while call 2 is still blocked, so the order kept among writes does not extend
  // to the list sent between them.
  EXPECT_EQ(result_text(phone->result(3)), R"({"id":3,"ok":true,"type":"result","value":null})");
  // With echo off, the text comes from cat, which gets its line once the newline arrives. "first-"
  // has none, so the two writes join into one line; in the wrong order the output would start with
  // "second" and this text would never appear.
  EXPECT_TRUE(output->wait_for_text("first-second"));
  gate.open();
  EXPECT_TRUE(phone->result(2));
}

TEST(BridgePings, a_phone_that_never_answers_is_dropped_and_one_that_does_stays) {
  StderrCapture log;
  // The silent phone goes at the fifteenth tick; the lively one has fourteen periods to answer each
  // ping, which a loaded machine gives it too.
  Bridge bridge(with_timings([](BridgeTimings& t) {
    // 3000 ms of silence over a period of 200 ms makes the fifteen ticks mentioned above.
    t.ping_period = 200ms;
    t.silence = 3000ms;
  }));
  // Made directly and greeted by hand, because this phone must not read at all: a client that
  // reads would also get to the pings and answer them.
  auto silent = std::make_unique<Phone>(bridge.port, quenda::testing::PhoneOptions{"/pty", device_headers("dev_mute", "k")});
  silent->send_text(R"({"type":"hello","version":1})");  // and reads nothing from now on
  auto lively = bridge.phone(device_headers("dev_live", "k"));
  ASSERT_TRUE(log.wait_for("Ponte encerrada para o dispositivo dev_mute: dois pings sem resposta\n"));
  // Eight pings take at least seven periods, about 1.4 s, so the lively phone has been through
  // several rounds of ping and answer by the time it is checked.
  ASSERT_TRUE(eventually([&] { return lively->pings_received() >= 8; }));
  // The colon matters: the line for a session's end reads "dispositivo dev_live: reason", while
  // the one for its start has no colon after the id and is allowed to be there.
  EXPECT_EQ(log.text().find("dev_live:"), std::string::npos);
  EXPECT_EQ(bridge.sessions->size(), 1u);
  const PhoneMessage end = silent->end();
  EXPECT_EQ(end.kind, PhoneMessage::Kind::closed) << end.data;
  EXPECT_EQ(end.code, 0);
}

TEST(BridgeEvents, events_reach_every_phone_unchanged_and_a_leaving_phone_gives_its_views_back) {
  Bridge* self = nullptr;
  auto remote_output = std::make_shared<RecordingChannel>();
  // As the remote methods do it: the session's connection id names its owner of output and view.
  auto owner = [](const std::shared_ptr<BridgeSession>& session) {
    return terminal::ViewOwner::remote_connection(session->connection_id());
  };
  // Both methods name the session's connection as owner. That is what lets the bridge find and
  // return the views of a phone that has left, so attach and claim must use the same owner.
  Bridge bridge(with_calls(scripted({
      {"pty_attach", [&](const std::shared_ptr<BridgeSession>& session, const Json& args) -> RemoteOutcome {
         auto attached = self->terminals->attach(args["id"].get<std::uint32_t>(), owner(session), remote_output);
         if (!attached.ok()) return RemoteFailure{attached.error()};
         return terminal::info_value(attached.value());
       }},
      {"pty_view_claim", [&](const std::shared_ptr<BridgeSession>& session, const Json& args) -> RemoteOutcome {
         auto view = self->terminals->claim_view(args["id"].get<std::uint32_t>(), owner(session), 100, 30);
         if (!view.ok()) return RemoteFailure{view.error()};
         return terminal::view_value(view.value());
       }}})));
  self = &bridge;
  auto output = std::make_shared<RecordingChannel>();
  auto shell = bridge.terminals->spawn("", 80, 24, "", terminal::ViewOwner::desktop(), output);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const std::uint32_t id = shell.value().id;
  auto holder = bridge.phone(device_headers("dev_a", "k"));
  auto watcher = bridge.phone(token_headers());

  // The payload of the page's last event of that name, as the page got it.
  auto last_payload = [&](const std::string& name) {
    // Each match overwrites the one before, so the latest event wins; with no match the text stays
    // empty and the comparison fails.
    std::string text;
    for (const auto& [event, payload] : bridge.app->events()) {
      if (event == name) text = host::event_payload_text(payload);
    }
    return text;
  };
  // Skips text messages that are not events, such as call results. A binary frame or the end of
  // the connection gives "(none)", so a missing event fails the comparison instead of looping.
  auto next_event = [&](Phone& phone) {
    for (;;) {
      auto message = phone.next();
      if (!message || message->kind != PhoneMessage::Kind::text) return std::string("(none)");
      if (message->data.starts_with(R"({"type":"event")")) return message->data;
    }
  };

  holder->call(1, "pty_attach", {{"id", id}});
  EXPECT_EQ(holder->result(1).value_or(Json())["ok"], true);
  holder->call(2, "pty_view_claim", {{"id", id}});
  EXPECT_EQ(holder->result(2).value_or(Json())["ok"], true);
  // The expected frame is glued together from the payload text the page got, not parsed and dumped
  // again, so even a change in key order would fail. The claim has been answered by now, so its
  // event is already in the application's list.
  const std::string claimed = R"({"type":"event","name":"pty://view","payload":)" + last_payload("pty://view") + "}";
  EXPECT_NE(claimed.find(R"("owner":"remote")"), std::string::npos) << claimed;
  // The watcher never attached to this terminal: view events go to every open session, not just to
  // the one that holds the view.
  EXPECT_EQ(next_event(*watcher), claimed);
  EXPECT_EQ(next_event(*holder), claimed);

  holder->close();
  // The event is awaited before last_payload is read below. The release follows the holder's close
  // on the bridge's side, and reading the list earlier could still find the claim.
  const std::string released = next_event(*watcher);
  EXPECT_EQ(released, R"({"type":"event","name":"pty://view","payload":)" + last_payload("pty://view") + "}");
  EXPECT_NE(released.find(R"("owner":"local")"), std::string::npos) << released;
  // The claim had set 100 by 30; the size goes back to the 80 by 24 the desktop spawned the shell
  // with.
  EXPECT_NE(released.find(R"("cols":80,"rows":24)"), std::string::npos) << released;

  ASSERT_TRUE(bridge.terminals->kill(id).ok());
  const std::string ended = next_event(*watcher);
  EXPECT_EQ(ended, R"({"type":"event","name":"pty://exit","payload":)" + last_payload("pty://exit") + "}");
}

// An event whose frame is `bytes` long.
void emit_event_of(Bridge& bridge, std::size_t bytes) {
  const std::size_t frame = event_frame("pty://view", R"("")").size();
  bridge.app->emit("pty://view", host::Json(std::string(bytes - frame, 'x')));
}

TEST(BridgeQueue, a_frame_of_one_mebibyte_is_sent_and_one_byte_more_ends_the_session) {
  Bridge bridge;
  auto phone = bridge.phone(token_headers());
  emit_event_of(bridge, kMaxMessageBytes);
  const auto largest = phone->next();
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->kind, PhoneMessage::Kind::text);
  EXPECT_EQ(largest->data.size(), kMaxMessageBytes);
  emit_event_of(bridge, kMaxMessageBytes + 1);
  const PhoneMessage end = phone->end();
  EXPECT_EQ(end.kind, PhoneMessage::Kind::closed) << end.data;
  EXPECT_EQ(end.code, 0);
  // The phone sees its connection end before the session has necessarily left the list, hence the
  // wait.
  EXPECT_TRUE(eventually([&] { return bridge.sessions->size() == 0; }));
}

TEST(BridgeQueue, a_phone_that_stops_reading_is_closed_while_the_others_get_everything) {
  struct Case {
    const char* name;
    std::size_t large;  // events of 1 MiB first, to stall the silent phone's socket
    std::size_t small;  // then events of 100 bytes
  };
  // Past 32 MiB of payload; then past 4096 frames with the socket stalled.
  const Case cases[] = {{"bytes", 48, 0}, {"frames", 12, 4200}};
  // Each case crosses one limit. The first offers 48 MiB against 32 MiB in only 48 frames. The
  // second offers 12 MiB plus 420,000 bytes, well under the byte limit, but its 4200 small frames
  // exceed 4096.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge(with_timings([](BridgeTimings& t) { t.send = 5s; }));
    Phone silent(bridge.port, {"/pty", token_headers()});
    silent.send_text(R"({"type":"hello","version":1})");
    auto reader = bridge.phone(token_headers());
    // Events go to the sessions open when they are emitted, so both must be there before the first
    // one, or the count below would come up short.
    ASSERT_TRUE(eventually([&] { return bridge.sessions->size() == 2; }));

    std::atomic<std::size_t> received{0};
    // Reads while the events are emitted. If the reader waited until afterwards, its own queue
    // would fill up like the silent phone's and it would be closed too.
    std::thread reading([&] {
      while (received < c.large + c.small) {
        auto message = reader->next();
        // Leaving when the connection ends lets join() return, and the count then reports the
        // failure.
        if (!message || message->kind != PhoneMessage::Kind::text) return;
        ++received;
      }
    });
    for (std::size_t i = 0; i < c.large; ++i) emit_event_of(bridge, kMaxMessageBytes);
    for (std::size_t i = 0; i < c.small; ++i) emit_event_of(bridge, 100);
    reading.join();
    EXPECT_EQ(received.load(), c.large + c.small);
    // The silent phone's session is gone; the reader's goes on.
    EXPECT_TRUE(eventually([&] { return bridge.sessions->size() == 1; }));
    reader->call(1, "pty_list");
    EXPECT_TRUE(reader->result(1));
  }
}

TEST(BridgeRevoke, revoking_a_device_closes_its_sessions_only) {
  StderrCapture log;
  Bridge bridge;
  bridge.hooks->upsert_device({{"id", "dev_1"}, {"name", "Pixel"}, {"deviceKey", "k"}});
  auto first = bridge.phone(device_headers("dev_1", "k"));
  // Same device id with a different key: revoking goes by the id, so this session must close as
  // well.
  auto second = bridge.phone(device_headers("dev_1", "other-key"));
  auto other = bridge.phone(device_headers("dev_2", "k"));
  auto token = bridge.phone(token_headers());
  // revoke_device returns how many sessions it closed, so they must all be registered before it is
  // called.
  ASSERT_TRUE(eventually([&] { return bridge.sessions->size() == 4; }));

  EXPECT_EQ(bridge.hooks->revoke_device("dev_1"), 2u);
  for (auto* phone : {first.get(), second.get()}) {
    const PhoneMessage end = phone->end();
    EXPECT_EQ(end.kind, PhoneMessage::Kind::closed) << end.data;
    // A revoked phone gets a close code and a reason it can show, unlike the bare end, code 0, of
    // a session dropped for a fault or for falling behind.
    EXPECT_EQ(end.code, 4401);
    EXPECT_EQ(end.data, "Dispositivo revogado.");
  }
  EXPECT_TRUE(log.wait_for("Ponte encerrada para o dispositivo dev_1: encerrada pelo desktop\n"));
  EXPECT_FALSE(bridge.paired->device("dev_1"));
  for (auto* phone : {other.get(), token.get()}) {
    phone->call(8, "pty_list");
    EXPECT_TRUE(phone->result(8));
  }
  ASSERT_TRUE(eventually([&] { return bridge.sessions->size() == 2; }));
  // The device is no longer paired and has no session left, so repeating the revocation is
  // harmless and closes nothing.
  EXPECT_EQ(bridge.hooks->revoke_device("dev_1"), 0u);
}

TEST(BridgeLog, device_sessions_log_their_start_and_end_and_nothing_logs_the_secret) {
  StderrCapture log;
  {
    Bridge bridge;
    auto phone = bridge.phone(device_headers("dev_1", "key-1"));
    auto token = bridge.phone(token_headers());
    phone->close();
    token->close();
    ASSERT_TRUE(log.wait_for("Ponte encerrada para o dispositivo dev_1: fechado pelo celular\n"));
    ASSERT_TRUE(eventually([&] { return bridge.sessions->size() == 0; }));
    (void)quenda::testing::exchange_raw(bridge.port, quenda::testing::upgrade_request(
                                                         "/pty", device_headers("dev_2", "k", kSecret + "x")));
  }
  // Read after the inner block has destroyed the bridge, so lines written during its shutdown are
  // counted too.
  const std::string text = log.finish();
  EXPECT_NE(text.find("Ponte Quenda em ws://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("Ponte conectada ao dispositivo dev_1\n"), std::string::npos) << text;
  // The attempt of dev_2 carried a wrong secret, and a refused upgrade must not leave even the
  // device id in the log.
  EXPECT_EQ(text.find("dev_2"), std::string::npos) << text;
  // Searching for the first 16 characters also catches a secret that was logged cut short, and the
  // wrong one above, which starts with the same text.
  EXPECT_EQ(text.find(kSecret.substr(0, 16)), std::string::npos) << text;
  // The token session wrote no line of its own.
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // The three lines are the bridge's address, the start of dev_1's session and its end.
  EXPECT_EQ(lines, 3u) << text;
}

TEST(BridgeConnections, a_ninth_connection_is_closed_unanswered_until_one_of_eight_ends) {
  Bridge bridge;
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 8; ++i) phones.push_back(bridge.phone(token_headers()));
  // A raw connection, because the bytes received are the point here: an empty string means that
  // the bridge closed without sending even an HTTP refusal.
  quenda::testing::RawConnection ninth(bridge.port);
  ninth.send(quenda::testing::upgrade_request("/pty", token_headers()));
  EXPECT_EQ(ninth.read_until_closed(), std::optional<std::string>(""));
  phones.front()->close();
  phones.erase(phones.begin());
  // The slot is free once that connection's task has ended.
  std::unique_ptr<Phone> next;
  // bridge.phone throws while the bridge still counts eight connections, so a failed attempt means
  // try again, not a failed test.
  ASSERT_TRUE(eventually([&] {
    try {
      next = bridge.phone(token_headers());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  next->call(1, "pty_list");
  EXPECT_TRUE(next->result(1));
}

TEST(BridgeConnections, the_bridge_serves_again_after_running_out_of_descriptors) {
  StderrCapture log;
  Bridge bridge(with_timings([](BridgeTimings& t) { t.accept_pause = 50ms; }));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Made before the limit drops, since the client shares the process, and so the descriptor table,
  // with the bridge.
  auto waiting = std::make_unique<quenda::testing::RawConnection>();
  // Every descriptor below the lowest free one is taken: with the limit there, none is left.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = saved;
  // The soft limit is one more than the highest descriptor allowed. If the lowest free one is 12,
  // a limit of 12 permits 0 to 11, all in use. The hard limit is untouched, so the soft one can be
  // raised again.
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The kernel completes the connection from the listening socket's backlog, so this succeeds
  // although the bridge cannot accept it yet.
  waiting->connect(bridge.port);
  // Kept in a variable and asserted after the limit is restored: an ASSERT here would return at
  // once and leave the rest of the process short of descriptors.
  const bool refused = log.wait_for("Ponte: aceitar conexão falhou (Too many open files)");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(refused) << log.text();
  // The connection that waited is taken once descriptors are free again, and new ones too.
  waiting->send(quenda::testing::upgrade_request("/index.html", token_headers()));
  // A path the bridge refuses is enough: any HTTP answer proves that the waiting connection was
  // accepted in the end.
  EXPECT_EQ(waiting->read_until_closed(), std::optional<std::string>("HTTP/1.1 403 Forbidden\r\n\r\nOrigem ou caminho recusado."));
  auto phone = bridge.phone(token_headers());
  phone->call(1, "pty_list");
  EXPECT_TRUE(phone->result(1));
}

}  // namespace
}  // namespace quenda::bridge::testing
