// The pairing and device commands on a running network of test components, with the real
// identity key, onion key, pairing sessions and device registry in a temporary state folder.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "pairing/code.h"
#include "pairing/fixtures.h"
#include "sidecar/fake_components.h"
#include "sidecar/runtime.h"
#include "sidecar/service_error.h"

namespace quenda::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Components;
using testing::eventually;

// Nothing here turns Tor on, so it stays off in these tests. The proxy secret is a text that is
// easy to recognise, because the last test searches the log for it.
const OrderedJson start_args = {{"desktopName", "pc"},
                                {"staticDir", "/s"},
                                {"bridgeUrl", "http://127.0.0.1:9"},
                                {"proxySecret", "PROXY-SECRET-VALUE"}};

// A runtime whose events and log lines are kept for the test to read.
struct Service {
  // The order of the members matters. The paths and the events file need the folder, the logger's
  // callback uses the mutex and text declared before it, and the runtime borrows the logger and
  // writer, so it is declared after them and destroyed before them.
  testing::TempDir dir;
  Paths paths = prepare(dir.path().native());
  std::mutex log_mutex;
  std::string log_text;
  Logger logger{[this](std::string_view line) {
    std::lock_guard lock(log_mutex);
    log_text.append(line);
  }};
  Components components;
  // The writer gets only the descriptor, while events() opens the same file again by its path.
  UniqueFd events_file{
      ::open((dir.path() / "events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  rpc::Writer writer{events_file.get()};
  std::unique_ptr<Runtime> runtime;
  Cancellation session;

  Service() {
    // At this level the log holds the most, which the test for secrets depends on.
    logger.set_level("debug");
    NetworkConfig seams = components.config();
    // Has to be emptied before the runtime copies the options. The other constructors still give
    // test components, and no "onion_key" step is noted in these tests.
    seams.load_onion_key = {};  // the real onion key file
    runtime = std::make_unique<Runtime>(writer, RuntimeOptions{paths, &logger, "", seams});
  }

  // Reads the whole file again on each call and returns the data of the matching events in the
  // order written. The size therefore counts from the start of the service, and back() is the
  // latest event.
  std::vector<json> events(std::string_view name) {
    std::vector<json> found;
    std::istringstream lines(testing::read_file(dir.path() / "events"));
    for (std::string line; std::getline(lines, line);) {
      json frame = json::parse(line);
      if (frame["event"] == name) found.push_back(frame["data"]);
    }
    return found;
  }
};

// Turns a thrown ServiceError into a value. An empty code means that the call succeeded, which the
// tables below rely on; other exceptions pass through and fail the test.
ServiceError failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServiceError& error) {
    return error;
  }
  return ServiceError("", "no failure", false);
}

pairing::PairRequest phone_request(std::string name) {
  return {std::move(name), "Pixel 8", "android", "quenda 2.1", testing::phone_key(), "direct", ""};
}

TEST(PairingCommands, pair_begin_gives_a_code_of_the_running_network) {
  Service service;
  // Without a running network there is no code to give.
  EXPECT_EQ(failure_of([&] { service.runtime->pair_begin(service.session, nullptr); }).code(),
            "net_not_ready");
  service.runtime->net_start(service.session, start_args);
  // Taken before the call, so that before + 120 s is a lower bound for the expiry.
  auto before = std::chrono::system_clock::now();
  auto begun = service.runtime->pair_begin(service.session, {{"ttlSeconds", 120}});
  // The code is valid for 120 seconds but is to be replaced after 90, so the old and the new one
  // overlap by 30.
  EXPECT_EQ(begun["rotateAfterSeconds"], 90);
  // Tor is off here, and the reserve still names the onion address.
  EXPECT_EQ(begun["reserve"]["state"], "disabled");
  // valid_onion() takes the address with its port, the form in which the payload carries it.
  EXPECT_TRUE(pairing::valid_onion(begun["reserve"]["onion"].get<std::string>() + ":443"));
  auto payload = pairing::decode(begun["payload"].get<std::string>());
  EXPECT_EQ(payload.pid, begun["pairId"]);
  EXPECT_EQ(payload.e, begun["expiresAt"]);
  // The expiry is in whole seconds, so one second of slack covers the rounding. If before is
  // 100.7, the sum is 220.7, which becomes 220 when cut off, and 219 or more is accepted.
  EXPECT_GE(payload.e, std::chrono::system_clock::to_time_t(before + 120s) - 1);
  EXPECT_EQ(payload.d, (pairing::Desktop{service.components.keys->id(), "pc",
                                         service.components.keys->public_key_text()}));
  EXPECT_EQ(payload.o, begun["reserve"]["onion"].get<std::string>() + ":443");
  // The test collector's documentation address is no usable LAN candidate.
  EXPECT_TRUE(payload.c.empty());

  // Both ends of the range, 1 and 600, are accepted and their neighbours 0 and 601 refused. A
  // value of the wrong type or an unknown name gets the other message, and null arguments mean the
  // default validity.
  struct Case {
    OrderedJson args;
    std::string message;  // empty: accepted
  } cases[] = {
      {nullptr, ""},
      {{{"ttlSeconds", 600}}, ""},
      {{{"ttlSeconds", 1}}, ""},
      {{{"ttlSeconds", 0}}, "A validade do pareamento precisa ficar entre 1 e 600 segundos."},
      {{{"ttlSeconds", 601}}, "A validade do pareamento precisa ficar entre 1 e 600 segundos."},
      {{{"ttlSeconds", -5}}, "A validade do pareamento precisa ficar entre 1 e 600 segundos."},
      {{{"ttlSeconds", "60"}}, "Os argumentos do pareamento são inválidos."},
      {{{"ttl", 60}}, "Os argumentos do pareamento são inválidos."},
  };
  for (const auto& c : cases) {
    auto error = failure_of([&] { service.runtime->pair_begin(service.session, c.args); });
    if (c.message.empty()) {
      // The empty code is what failure_of() returns when nothing was thrown.
      EXPECT_EQ(error.code(), "") << c.args.dump();
    } else {
      EXPECT_EQ(error.code(), "args_invalid") << c.args.dump();
      EXPECT_EQ(error.message(), c.message) << c.args.dump();
    }
  }
  auto pair_id = begun["pairId"].get<std::string>();
  // Three more codes were begun in the loop, and the first can still be cancelled: a new code does
  // not drop the earlier ones.
  EXPECT_EQ(service.runtime->pair_cancel({{"pairId", pair_id}}).dump(), "{}");
  // The first cancel removed the pairing, so the same id is now unknown.
  EXPECT_EQ(failure_of([&] {
              service.runtime->pair_cancel({{"pairId", pair_id}});
            }).code(),
            "pair_unknown");
  EXPECT_EQ(failure_of([&] {
              service.runtime->pair_cancel({{"pairId", ""}});
            }).message(),
            "Informe o pareamento que será cancelado.");
}

TEST(PairingCommands, approval_waits_for_the_desktops_decision) {
  Service service;
  std::string key = testing::phone_key();
  // All requests carry the same phone key and differ only in pair id and deadline, so each wait is
  // told apart by its pair id.
  auto request = [&](std::string pair_id, std::chrono::milliseconds wait) {
    ApprovalRequest made;
    made.pair_id = std::move(pair_id);
    made.device = {"Pixel", "Pixel 8", "android", "quenda 2.1", key};
    made.transport = "direct";
    made.until = std::chrono::system_clock::now() + wait;
    return made;
  };
  // One wait of the edge for the decision, which the phone's request can end early.
  struct Waiting {
    explicit Waiting(boost::asio::any_io_executor executor)
        : strand(boost::asio::make_strand(executor)) {}
    // Coroutine and cancellation share this strand, because a cancellation_signal must not be
    // emitted while the coroutine is using its slot on another thread.
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal ended;
    std::future<std::string> result;
    void end() {
      // Posted rather than emitted directly, since end() is called from the test's thread. The
      // handler uses this object, so it must stay alive until get() has returned.
      boost::asio::post(strand, [this] { ended.emit(boost::asio::cancellation_type::terminal); });
    }
    // Blocks until the coroutine has finished. A future gives its result once, so call this once
    // for each wait.
    std::string get() { return result.get(); }
  };
  auto waiting = [&](ApprovalRequest made) {
    // Kept on the heap so that its address does not change: the coroutine's slot and the handler
    // in end() both point into it.
    auto wait = std::make_unique<Waiting>(service.runtime->executor());
    // The request is captured by copy, and co_spawn keeps the lambda until the coroutine ends, so
    // the caller's request may go away earlier.
    wait->result = boost::asio::co_spawn(
        wait->strand,
        [&service, made]() -> boost::asio::awaitable<std::string> {
          // A refusal becomes the text "code: message", so one comparison checks both. Any other
          // exception comes out of get().
          try {
            co_await service.runtime->await_approval(made);
            co_return "approved";
          } catch (const pairing::PairingError& error) {
            co_return error.code() + ": " + error.message();
          }
        },
        boost::asio::bind_cancellation_slot(wait->ended.slot(), boost::asio::use_future));
    return wait;
  };

  auto approved = waiting(request("p_approveAAAA", 60s));
  // The event shows that the wait is registered. A decision made earlier would find no pending
  // pairing.
  ASSERT_TRUE(eventually([&] { return service.events("pair.requested").size() == 1; }));
  json requested = service.events("pair.requested").front();
  EXPECT_EQ(requested["pairId"], "p_approveAAAA");
  // Worked out again from the pair id and the phone's key, so the code shown on the desktop is
  // bound to both.
  EXPECT_EQ(requested["code"],
            pairing::approval_code("p_approveAAAA", identity::parse_public_key(key)));
  EXPECT_EQ(requested["fingerprint"], identity::fingerprint(identity::parse_public_key(key)));
  EXPECT_EQ(requested["device"]["publicKey"], key);
  EXPECT_EQ(requested["transport"], "direct");
  // A second wait for the same code is refused; the first goes on.
  EXPECT_EQ(waiting(request("p_approveAAAA", 60s))->get(),
            "pair_denied: Já existe uma aprovação pendente para este código.");
  EXPECT_EQ(service.runtime->pair_decision({{"pairId", "p_approveAAAA"}}, true).dump(), "{}");
  EXPECT_EQ(approved->get(), "approved");
  // The decision used up the pending request, so deciding again finds nothing.
  EXPECT_EQ(failure_of([&] {
              service.runtime->pair_decision({{"pairId", "p_approveAAAA"}}, true);
            }).code(),
            "pair_unknown");

  auto denied = waiting(request("p_denyAAAAAAA", 60s));
  // Two events and not three: the refused second wait above did not announce itself.
  ASSERT_TRUE(eventually([&] { return service.events("pair.requested").size() == 2; }));
  service.runtime->pair_decision({{"pairId", "p_denyAAAAAAA"}}, false);
  EXPECT_EQ(denied->get(), "pair_denied: O pareamento foi recusado no computador.");

  auto abandoned = waiting(request("p_goneAAAAAAA", 60s));
  ASSERT_TRUE(eventually([&] { return service.events("pair.requested").size() == 3; }));
  abandoned->end();
  // When the wait is cancelled, the edge sees the same timeout error as for a missed deadline, not
  // a cancellation error.
  EXPECT_EQ(abandoned->get(), "pair_timeout: O computador não respondeu ao pedido de pareamento.");

  // Here the deadline of one millisecond ends the wait, with no decision and no cancel.
  EXPECT_EQ(waiting(request("p_lateAAAAAAA", 1ms))->get(),
            "pair_timeout: O computador não respondeu ao pedido de pareamento.");
  ApprovalRequest bad_key = request("p_keyAAAAAAAA", 60s);
  // One extra character makes the key unreadable. The answer is pair_denied and not pair_timeout,
  // so the key is checked without waiting out the 60 seconds.
  bad_key.device.public_key += "=";
  EXPECT_EQ(waiting(bad_key)->get(),
            "pair_denied: A chave do aparelho no pedido de pareamento é inválida.");
  EXPECT_EQ(failure_of([&] {
              service.runtime->pair_decision({{"pairId", ""}}, false);
            }).message(),
            "Informe o pareamento pendente.");
}

// Follows two devices through three phases: no network, a running one, and one that was stopped.
// The registry answers in all of them; live sessions and the edge count only in the second.
TEST(PairingCommands, device_commands_follow_the_registry_and_the_network) {
  Service service;
  EXPECT_EQ(service.runtime->devices_list({}).dump(), R"({"devices":[]})");
  // Both commands have the same signature, so one loop checks that each refuses an unknown device.
  for (auto call : {&Runtime::devices_revoke, &Runtime::devices_rotate_token}) {
    EXPECT_EQ(failure_of([&] {
                (service.runtime.get()->*call)({{"deviceId", "dev_x"}});
              }).code(),
              "device_not_found");
  }
  std::string kept_id, other_id, kept_key;
  {
    // Pairs two phones straight into the state folder. The scope releases this registry before
    // net_start() opens its own, and the shared key makes both belong to the same desktop.
    auto registry = Components::registry(service.components.identity("pc"), service.paths);
    auto kept = registry->pair(phone_request("Pixel"));
    kept_id = kept.device.id;
    kept_key = kept.device.device_key;
    other_id = registry->pair(phone_request("Outro")).device.id;
  }
  service.runtime->net_start(service.session, start_args);

  auto listed = service.runtime->devices_list({});
  ASSERT_EQ(listed["devices"].size(), 2u);
  OrderedJson view = listed["devices"][0];
  std::vector<std::string> keys;
  // OrderedJson keeps the order in which fields were added, so this checks the order as well as
  // the names.
  for (const auto& [name, value] : view.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "model", "platform", "app", "deviceKey",
                                            "fingerprint", "pairedAt", "lastSeenAt",
                                            "lastTransport", "lastRemoteAddr", "revoked",
                                            "revokedAt", "connected", "transports"}));
  EXPECT_EQ(view["fingerprint"], identity::fingerprint(identity::parse_public_key(kept_key)));
  EXPECT_TRUE(view["revokedAt"].is_null());
  EXPECT_EQ(view["transports"], OrderedJson::array());

  // Carries the key of the paired device, which is what lets the network match the session to the
  // first entry in the list.
  auto session = std::make_shared<testing::FakeSession>(service.components.pool.executor(),
                                                        kept_key, "direct");
  service.components.direct_listener->arrive(session);
  // The session is accepted on another thread, so the list is polled until its transport appears.
  EXPECT_TRUE(eventually([&] {
    return service.runtime->devices_list({})["devices"][0]["transports"] == json{"direct"};
  }));
  EXPECT_EQ(service.runtime->devices_list({})["devices"][0]["connected"], true);

  auto renamed = service.runtime->devices_rename({{"deviceId", kept_id}, {"name", "Novo nome"}});
  EXPECT_EQ(renamed["name"], "Novo nome");
  // json sorts its keys, so the two texts match whatever order the writer used.
  EXPECT_EQ(service.events("devices.changed").back().dump(),
            json({{"deviceId", kept_id}, {"name", "Novo nome"}}).dump());
  EXPECT_EQ(
      failure_of([&] {
        // A name of 49 letters is over the limit and is refused as an argument error, although the
        // device exists.
        service.runtime->devices_rename({{"deviceId", kept_id}, {"name", std::string(49, 'a')}});
      }).code(),
      "args_invalid");
  EXPECT_EQ(failure_of([&] {
              service.runtime->devices_rename({{"deviceId", "dev_x"}, {"name", "x"}});
            }).code(),
            "device_not_found");

  EXPECT_EQ(service.runtime->devices_rotate_token({{"deviceId", kept_id}}).dump(), "{}");
  // The event names only the device; the new token is not in it.
  EXPECT_EQ(service.events("devices.changed").back().dump(), json({{"deviceId", kept_id}}).dump());

  // These are the fixed counts of FakeEdge::revoke(), so the command went through the running
  // edge.
  EXPECT_EQ(service.runtime->devices_revoke({{"deviceId", kept_id}}).dump(),
            R"({"sessions":1,"sockets":2})");
  auto steps = service.components.journal.steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "edge.revoke " + kept_id), steps.end());
  OrderedJson revoked = service.runtime->devices_list({})["devices"][0];
  EXPECT_EQ(revoked["revoked"], true);
  EXPECT_TRUE(revoked["revokedAt"].is_string());
  // No transport is listed for the revoked device, although FakeEdge::revoke() itself closes no
  // session.
  EXPECT_EQ(revoked["transports"], OrderedJson::array());
  // For a token change, a revoked device counts as not found, though it stays in the list.
  EXPECT_EQ(failure_of([&] {
              service.runtime->devices_rotate_token({{"deviceId", kept_id}});
            }).code(),
            "device_not_found");

  service.runtime->net_stop(nullptr);
  // With the network stopped there is no edge to ask. The registry still revokes the device and
  // the event is still sent, but no connection was closed, so both counts are 0.
  EXPECT_EQ(service.runtime->devices_revoke({{"deviceId", other_id}}).dump(),
            R"({"sessions":0,"sockets":0})");
  EXPECT_EQ(service.events("devices.changed").back().dump(),
            json({{"deviceId", other_id}, {"revoked", true}}).dump());
  // The list takes no such argument, and an unknown name is refused instead of ignored.
  EXPECT_EQ(failure_of([&] {
              service.runtime->devices_list({{"all", true}});
            }).message(),
            "Os argumentos da lista de dispositivos são inválidos.");
  // Wakes anything that still waits on the test's session.
  session->close();
}

// Collects the real secrets of a running service, passes some of them to commands that fail, and
// then searches everything that was logged.
TEST(PairingCommands, secrets_never_reach_the_log_even_at_debug) {
  Service service;
  service.runtime->net_start(service.session, start_args);
  auto begun = service.runtime->pair_begin(service.session, nullptr);
  std::string code = begun["payload"];
  std::string secret = pairing::decode(code).s;
  std::string token;
  {
    auto registry = Components::registry(service.components.identity("pc"), service.paths);
    // Pairing returns the token in plain form here, which gives the test a real one to search for.
    token = registry->pair(phone_request("Pixel")).token;
  }
  // Failing commands log their causes; none of them may carry a secret.
  failure_of([&] { service.runtime->pair_begin(service.session, {{"ttlSeconds", code}}); });
  // The token stands where a device id belongs. An error that quoted its argument would put the
  // token into the log.
  failure_of([&] { service.runtime->devices_rotate_token({{"deviceId", token}}); });
  failure_of([&] { service.runtime->pair_cancel({{"pairId", secret}}); });
  // Closed before the log is read, so that lines written while stopping are searched too.
  service.runtime->close();

  std::string logged;
  {
    std::lock_guard lock(service.log_mutex);
    logged = service.log_text;
  }
  std::string tail;
  // The logger also keeps entries of its own, apart from the lines given to the callback, so both
  // are searched.
  for (const auto& entry : service.logger.tail(0)) tail += entry_json(entry).dump() + "\n";
  for (const std::string* text : {&logged, &tail}) {
    EXPECT_EQ(text->find(secret), std::string::npos);
    // Searches for 40 characters from inside the code, skipping the first 8, so a shortened copy
    // in the log is found as well as a full one.
    EXPECT_EQ(text->find(code.substr(8, 40)), std::string::npos);
    // Searches for the part after the last dot: "a.b.c" gives "c". Without a dot, npos + 1 wraps
    // to 0 and the whole token is used.
    EXPECT_EQ(text->find(token.substr(token.rfind('.') + 1)), std::string::npos);
    EXPECT_EQ(text->find("PROXY-SECRET-VALUE"), std::string::npos);
    // The private seed of the desktop's key, in the text form in which a log line would be likely
    // to show it.
    EXPECT_EQ(text->find(identity::base64url(service.components.keys->seed())), std::string::npos);
  }
}

}  // namespace
}  // namespace quenda::tunnel
