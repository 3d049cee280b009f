// The phones' control channel through the network: the real direct endpoint, device registry and
// rendezvous connections, a stand-in edge and a collector whose candidates the test changes,
// reached by the phone simulator on its 'C' stream. What the desktop did to a peer that broke
// the protocol is read from the tunnel log, as a person debugging it would.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/pool.h"
#include "pairing/fixtures.h"
#include "phone/phone.h"
#include "phone/rendezvous.h"
#include "sidecar/network.h"
#include "support.h"
#include "transport/direct/udp_peer.h"

namespace quenda::tunnel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::phone::Json;
using testing::phone::Phone;
using testing::phone::PhoneKey;
using testing::phone::Rendezvous;

// Takes every session and keeps it open: the control channel is all these tests look at.
class HoldingEdge : public Edge {
 public:
  asio::awaitable<void> serve(transport::Listener& listener) override {
    listener_ = &listener;
    for (;;) {
      try {
        // Storing the shared pointer keeps this edge's reference to the session; a local one would
        // be dropped on the next turn of the loop.
        held_.push_back(co_await listener.accept());
      } catch (const transport::Error&) {
        co_return;
      }
    }
  }
  asio::awaitable<void> close(Deadline) override {
    // The listener is known only after serve has started, so an earlier close has nothing to do.
    if (listener_ != nullptr) co_await listener_->close();
  }
  void set_desktop_name(const std::string&) override {}
  void set_require_approval(bool) override {}
  asio::awaitable<RevokedConnections> revoke(const std::string&) override {
    co_return RevokedConnections{};
  }

 private:
  // Borrowed from the caller of serve, not owned.
  transport::Listener* listener_ = nullptr;
  std::vector<std::shared_ptr<transport::Session>> held_;
};

// Candidates the test sets; each change is announced as the real collector does.
class SettableCollector : public CandidateCollector {
 public:
  explicit SettableCollector(CollectorConfig config) : config_(std::move(config)) {}
  CandidateSnapshot snapshot() override {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  asio::awaitable<void> collect() override { co_return; }
  asio::awaitable<void> close() override { co_return; }
  // The snapshot is changed and copied under the lock, but the callback runs after the lock is
  // released. It may call snapshot(), which takes the same non-recursive mutex and would otherwise
  // deadlock.
  void set(std::vector<Candidate> list) {
    CandidateSnapshot changed;
    {
      std::lock_guard lock(mutex_);
      snapshot_ = {config_.port, std::move(list), {}, std::chrono::system_clock::now()};
      changed = snapshot_;
    }
    config_.on_change(changed);
  }

 private:
  CollectorConfig config_;
  std::mutex mutex_;
  CandidateSnapshot snapshot_;
};

// Both values go to the network's seams as they are, zeros included.
struct Timings {
  std::chrono::milliseconds ping{0};
  std::chrono::milliseconds idle{0};
};

// A whole desktop in one object: the network with its keys, registry and collector, plus what it
// logged and which events it raised. The callbacks given to the network capture this object and
// may run on the pool's threads, so it has to outlive the network's work.
struct ControlNetwork {
  testing::TempDir dir;
  async::Pool pool{2};
  // Guards log_lines and events, which callbacks fill while the test thread searches them.
  std::mutex mutex;
  std::vector<std::string> log_lines;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  Logger logger{[this](std::string_view line) {
    std::lock_guard lock(mutex);
    log_lines.emplace_back(line);
  }};
  std::shared_ptr<const identity::Identity> keys =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<pairing::Registry> registry;
  // Borrowed: the network receives the owning pointer, so this one is good only while the network
  // keeps its collector.
  SettableCollector* collector = nullptr;
  // A real onion address: reach cards carry only valid ones.
  std::string onion_host = identity::OnionKey::generate().address();
  std::shared_ptr<Network> network;

  explicit ControlNetwork(Timings timings = {}) {
    // Set before the network starts, because the tests find out from the log how a punch or a
    // broken channel was handled.
    logger.set_level("debug");
    auto paths = prepare(dir.path().native());
    registry = pairing::Registry::open({keys->id(), "pc", std::chrono::system_clock::now()}, paths);
    StartConfig config;
    config.executor = pool.executor();
    config.paths = paths;
    config.logger = &logger;
    config.identity = {keys->id(), "pc", {keys->public_key().begin(), keys->public_key().end()},
                       keys->public_key_text(), keys->fingerprint(), "", keys};
    config.desktop = {keys->id(), "pc", keys->public_key_text()};
    config.devices = registry;
    config.sessions = std::make_shared<pairing::Sessions>();
    config.tor_enabled = false;
    config.on_event = [this](std::string_view name, nlohmann::ordered_json data) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), std::move(data));
    };
    config.seams.listen_host = "127.0.0.1";
    config.seams.control_ping_interval = timings.ping;
    config.seams.control_idle_timeout = timings.idle;
    // The seam returns the address without its ".onion" ending, while onion_host keeps the full
    // form for comparing with the reach card.
    config.seams.load_onion_key = [this](const std::filesystem::path&) {
      return onion_host.substr(0, onion_host.size() - std::string_view(".onion").size());
    };
    config.seams.new_edge = [](EdgeConfig) { return std::make_unique<HoldingEdge>(); };
    config.seams.new_collector = [this](CollectorConfig settings) {
      auto made = std::make_unique<SettableCollector>(std::move(settings));
      // The raw pointer has to be taken here, before ownership passes to the network.
      collector = made.get();
      return made;
    };
    // The seams travel inside the config, so all of them must be set before this move.
    network = Network::start(std::move(config));
  }
  // The pool is declared before the log, the events and the logger, so on its own it would be
  // destroyed after them while its threads might still use them. Closing the network and stopping
  // the pool here ends that work while those members still exist.
  ~ControlNetwork() {
    network->close();
    pool.stop();
  }

  std::string onion() const { return onion_host + ":443"; }

  // Every log line so far, for the message of a failed expectation.
  std::string log_text() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& line : log_lines) all += line;
    return all;
  }

  // A phone of a registered key, connected.
  std::unique_ptr<Phone> paired_phone(std::shared_ptr<PhoneKey> key,
                                      testing::phone::Options options = {}) {
    // Registering comes before connecting so that the phone is known when it arrives, instead of
    // entering as a phone that is still pairing.
    registry->pair({"Phone", "Pixel 8", "android", "quenda 2.1", key->key_text, "direct", ""});
    options.key = std::move(key);
    // The config fixes only the host, so the port is asked of the running network.
    auto port = static_cast<std::uint16_t>(network->status().direct.port);
    return Phone::connect(testing::phone::loopback(port), options);
  }

  // Polls, because the phone can see the effect of an action before its log line is written. The
  // search covers lines since the network was made, including those of earlier tests on a shared
  // network, so the text should be specific to the case.
  bool logged(const std::string& text) {
    return testing::eventually([&] {
      std::lock_guard lock(mutex);
      for (const auto& line : log_lines) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Waits until an event of that name has been raised and returns the newest one recorded, since
  // later matches overwrite earlier ones in the loop. Empty if none arrives in time.
  std::optional<nlohmann::ordered_json> event(const std::string& name) {
    std::optional<nlohmann::ordered_json> found;
    testing::eventually([&] {
      std::lock_guard lock(mutex);
      for (const auto& [event_name, data] : events) {
        if (event_name == name) found = data;
      }
      return found.has_value();
    });
    return found;
  }
};

// One network for the tests that keep the default timings.
ControlNetwork& shared_network() {
  // A pointer rather than a static object, so that the suite can destroy the network, and with it
  // the pool's threads, before the program's static destruction.
  static auto* network = new ControlNetwork();
  return *network;
}

class ControlChannel : public ::testing::Test {
 protected:
  // Runs after the last test of the suite. The static pointer is not reset, so shared_network()
  // must not be used after this.
  static void TearDownTestSuite() { delete &shared_network(); }
};

// The form a LAN candidate has in frames and cards; the collector is given the same address as a
// kind, an address and a source.
Json lan(std::uint16_t port) { return {{"t", "lan"}, {"a", "127.0.0.1:" + std::to_string(port)}}; }

// A registered phone with its channel open and the desktop's greeting read: the desktop's hello,
// reach card and candidates.
struct Channel {
  // A fresh key per channel makes each one a separately registered phone.
  std::shared_ptr<PhoneKey> key = PhoneKey::ed25519();
  std::unique_ptr<Phone> phone;
  // Built on a reference to the phone and declared after it, so it is destroyed first.
  std::unique_ptr<Rendezvous> rendezvous;
  std::optional<Json> hello;
  std::optional<Json> card;
  std::optional<Json> candidates;

  // With send_hello false the test takes over right after the desktop's hello and sends the
  // phone's first frame itself; card and candidates then stay empty. The optionals are also empty
  // when a frame did not arrive, so a test must assert them before use.
  explicit Channel(ControlNetwork& network, bool send_hello = true,
                   testing::phone::Options options = {}) {
    phone = network.paired_phone(key, options);
    rendezvous = std::make_unique<Rendezvous>(*phone, key->key_text);
    if (send_hello) rendezvous->hello();
    // The desktop's hello does not wait for the phone's, which is why it can be read in both
    // modes.
    hello = rendezvous->next();
    if (!send_hello) return;
    card = rendezvous->expect("reach_update");
    candidates = rendezvous->expect("candidates");
  }
};

TEST_F(ControlChannel, desktop_sends_its_card_then_its_candidates_at_start_and_after_a_change) {
  auto& network = shared_network();
  auto port = static_cast<std::uint16_t>(network.network->status().direct.port);
  // Set before the channel opens, so the very first card and list already carry this candidate.
  network.collector->set({{"lan", "127.0.0.1:" + std::to_string(port), "interface"}});
  Channel channel(network);
  ASSERT_TRUE(channel.hello && channel.card && channel.candidates) << network.log_text();

  // The desktop numbers its own frames from 1, starting with the hello.
  EXPECT_EQ((*channel.hello)["seq"], 1);
  EXPECT_EQ((*channel.hello)["hello"],
            Json({{"proto", 1}, {"role", "desktop"}, {"key", network.keys->public_key_text()}}));
  const Json& card = (*channel.card)["reachUpdate"];
  EXPECT_EQ(card["desktop"],
            Json({{"id", network.keys->id()}, {"n", "pc"}, {"k", network.keys->public_key_text()}}));
  EXPECT_EQ(card["onion"], network.onion());
  EXPECT_EQ(card["candidates"], Json::array({lan(port)}));
  auto issued = *parse_timestamp(card["issuedAt"].get<std::string>());
  auto expires = *parse_timestamp(card["expiresAt"].get<std::string>());
  // The time of issue is unknown to the test, so only the distance between the two stamps is
  // checked.
  EXPECT_EQ(expires - issued, 24h);
  EXPECT_EQ((*channel.candidates)["candidates"],
            Json({{"ttlMs", 600000}, {"list", Json::array({lan(port)})}}));

  // A change of the candidates sends both again, with the new list.
  network.collector->set({{"lan", "127.0.0.1:4741", "interface"}});
  auto again = channel.rendezvous->expect("reach_update");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["reachUpdate"]["candidates"], Json::array({lan(4741)}));
  auto list = channel.rendezvous->expect("candidates");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["candidates"]["list"], Json::array({lan(4741)}));

  // The phone's report of its path becomes the desktop's event.
  channel.rendezvous->send("path_report",
                           {{"path", "direct"}, {"address", "127.0.0.1:4741"}, {"rttMs", 12}});
  auto changed = network.event("path.changed");
  ASSERT_TRUE(changed);
  // The event names the device by its registry id, which is looked up from the key. The phone sent
  // no reason, so the desktop reports an empty one.
  EXPECT_EQ(*changed, nlohmann::ordered_json({{"deviceId", network.registry->registered_key(
                                                               channel.key->key_text)},
                                              {"transport", "direct"},
                                              {"path", "direct"},
                                              {"address", "127.0.0.1:4741"},
                                              {"rttMs", 12},
                                              {"reason", ""}}));
  // Other tests share this network, so the list is emptied again.
  network.collector->set({});
}

TEST_F(ControlChannel, punch_request_is_acknowledged_and_probes_reach_the_phones_socket) {
  auto& network = shared_network();
  Channel channel(network);
  ASSERT_TRUE(channel.candidates);
  // A real loopback socket, offered as the phone's only candidate, so that a probe sent to it can
  // be received.
  testing::UdpPeer phone_socket;
  auto& rendezvous = *channel.rendezvous;
  auto list = rendezvous.send("candidates",
                              {{"ttlMs", 60000}, {"list", Json::array({lan(phone_socket.port())})}});
  // A request does not carry addresses. It names the seq of an earlier candidates frame, which
  // send returned.
  auto request = rendezvous.send("punch_request", {{"candidates", list}});
  auto ack = rendezvous.expect("punch_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["punchAck"], Json({{"request", request}, {"accepted", true}}));
  auto probe = phone_socket.receive();
  ASSERT_TRUE(probe);
  // Nine bytes are compared below; the other 16 of the 25 are left unchecked.
  ASSERT_EQ(probe->bytes.size(), 25u);
  // The length is given explicitly because the text starts with a zero byte: built from a plain C
  // string, it would be empty.
  EXPECT_EQ(probe->bytes.substr(0, 9), std::string("\0QUENDA\1\1", 9));

  // The probes go unanswered, so the punch is still running: a second one is refused.
  auto second = rendezvous.send("punch_request", {{"candidates", list}});
  auto busy = rendezvous.expect("punch_ack");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["punchAck"],
            Json({{"request", second}, {"accepted", false}, {"reason", "busy"}}));
  EXPECT_TRUE(network.logged("served punch " + std::to_string(request)));
}

TEST_F(ControlChannel, punch_requests_the_desktop_cannot_serve_are_refused_with_the_reason) {
  struct Case {
    const char* reason;
    // Sends candidate lists; the seq the punch request names.
    std::function<std::uint64_t(Rendezvous&)> lists;
  };
  // A newer list makes the older one stale even though its 60 seconds have not passed. The second
  // case lets a one-second list run out with 100 ms to spare, and the third names a list that is
  // current but empty.
  const Case cases[] = {
      {"candidates_stale",
       [](Rendezvous& rendezvous) {
         auto old = rendezvous.send("candidates",
                                    {{"ttlMs", 60000}, {"list", Json::array({lan(9)})}});
         rendezvous.send("candidates", {{"ttlMs", 60000}, {"list", Json::array({lan(10)})}});
         return old;
       }},
      {"candidates_expired",
       [](Rendezvous& rendezvous) {
         auto list =
             rendezvous.send("candidates", {{"ttlMs", 1000}, {"list", Json::array({lan(9)})}});
         std::this_thread::sleep_for(1100ms);
         return list;
       }},
      {"no_candidates",
       [](Rendezvous& rendezvous) {
         return rendezvous.send("candidates", {{"ttlMs", 60000}, {"list", Json::array()}});
       }},
  };
  auto& network = shared_network();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.reason);
    // A new channel for each case, so lists sent in one case cannot affect the next.
    Channel channel(network);
    ASSERT_TRUE(channel.candidates);
    auto named = test.lists(*channel.rendezvous);
    auto request = channel.rendezvous->send("punch_request", {{"candidates", named}});
    auto ack = channel.rendezvous->expect("punch_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["punchAck"],
              Json({{"request", request}, {"accepted", false}, {"reason", test.reason}}));
    EXPECT_TRUE(network.logged("refused punch " + std::to_string(request)));
    // A refusal is an answer, not an error: the channel goes on.
    channel.rendezvous->send("ping");
    EXPECT_TRUE(channel.rendezvous->expect("pong"));
  }
}

// A complete hello with its seq fixed at 1, valid for the phone whose key is passed unless proto
// or role is changed. A test that sends it again must set the seq itself.
Json hello_from(const std::string& key, int proto = 1, const std::string& role = "phone") {
  return {{"type", "hello"}, {"seq", 1}, {"hello", {{"proto", proto}, {"role", role}, {"key", key}}}};
}

// Each case breaks one rule and keeps the rest of its frames correct, so the logged text
// identifies the rule that was applied. The channel must end as well as the error be logged.
TEST_F(ControlChannel, a_peer_that_breaks_the_protocol_loses_its_channel) {
  struct Case {
    const char* name;
    // The frames the peer sends after reading the desktop's hello.
    std::function<void(Rendezvous&, const std::string& key, const Json& card)> frames;
    const char* logged;  // the error's text in the desktop's log
  };
  // Captured by reference in one of the cases, so it has to live as long as the table.
  auto other_key = PhoneKey::ed25519()->key_text;
  const Case cases[] = {
      {"first frame not hello",
       [](Rendezvous& peer, const std::string&, const Json&) {
         // The seq of 1 is right for a first frame; only the type is wrong.
         peer.send_raw({{"type", "ping"}, {"seq", 1}});
       },
       "rendezvous protocol violation: first frame is ping instead of hello"},
      {"seq skipped",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         peer.send_raw(hello_from(key));
         peer.send_raw({{"type", "ping"}, {"seq", 3}});
       },
       "rendezvous protocol violation: seq 3 skips seq 2"},
      {"seq repeated",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         peer.send_raw(hello_from(key));
         peer.send_raw({{"type", "ping"}, {"seq", 1}});
       },
       "rendezvous frame repeated: ping seq 1 after seq 1"},
      {"hello repeated",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         peer.send_raw(hello_from(key));
         auto again = hello_from(key);
         // The next correct number. With seq 1 again the frame would be rejected as a repeat
         // before showing how a second hello is treated.
         again["seq"] = 2;
         peer.send_raw(again);
       },
       "rendezvous protocol violation: repeated hello"},
      {"reach_update from the phone",
       [](Rendezvous& peer, const std::string& key, const Json& card) {
         peer.send_raw(hello_from(key));
         // The body is a genuine card from the desktop, so the refusal concerns the direction and
         // not the content.
         peer.send_raw({{"type", "reach_update"}, {"seq", 2}, {"reachUpdate", card}});
       },
       "rendezvous protocol violation: the phone may not send reach_update"},
      {"proto 2",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         peer.send_raw(hello_from(key, 2));
       },
       "rendezvous protocol version is not supported: peer speaks version 2, this side 1"},
      {"proto 0",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         // Zero is an invalid frame rather than an unsupported version, hence a different error
         // from version 2.
         peer.send_raw(hello_from(key, 0));
       },
       "rendezvous frame is invalid: hello protocol version must be positive"},
      {"another key",
       [&other_key](Rendezvous& peer, const std::string&, const Json&) {
         peer.send_raw(hello_from(other_key));
       },
       "rendezvous peer does not match the authenticated transport: hello key differs from the "
       "transport key"},
      {"desktop role",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         peer.send_raw(hello_from(key, 1, "desktop"));
       },
       "rendezvous peer does not match the authenticated transport: peer announced role desktop "
       "instead of phone"},
      {"pong for a frame never sent",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         peer.send_raw(hello_from(key));
         // Far beyond the few frames the desktop has sent on this channel.
         peer.send_raw({{"type", "pong"}, {"seq", 2}, {"pong", {{"ping", 999}}}});
       },
       "rendezvous protocol violation: pong names frame 999, which was never sent"},
      {"pong for a frame that awaits none",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         peer.send_raw(hello_from(key));
         // Frame 1 is the desktop's hello: it was really sent but is no ping, so this is reported
         // as a repeated answer and not as an unknown frame.
         peer.send_raw({{"type", "pong"}, {"seq", 2}, {"pong", {{"ping", 1}}}});
       },
       "rendezvous frame repeated: pong for frame 1, which awaits no answer"},
      {"punch_request naming no list",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         peer.send_raw(hello_from(key));
         // Here the number refers to the phone's own frames, unlike in a pong, so frame 1 is the
         // phone's hello.
         peer.send_raw({{"type", "punch_request"}, {"seq", 2}, {"punchRequest", {{"candidates", 1}}}});
       },
       "rendezvous protocol violation: punch_request names frame 1, which is not a candidate list"},
      {"unknown key in a body",
       [](Rendezvous& peer, const std::string& key, const Json&) {
         auto hello = hello_from(key);
         hello["hello"]["extra"] = true;
         peer.send_raw(hello);
       },
       "rendezvous frame is invalid"},
  };
  auto& network = shared_network();
  // The desktop's card, for the peer that sends it back.
  Json card;
  {
    // A separate, well-behaved channel supplies the card. It is copied out, and the channel is
    // gone before the cases start.
    Channel channel(network);
    ASSERT_TRUE(channel.card);
    card = (*channel.card)["reachUpdate"];
  }
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Opened without the phone's hello, so the first frame the desktop sees is the one from the
    // case.
    Channel channel(network, false);
    ASSERT_TRUE(channel.hello);
    test.frames(*channel.rendezvous, channel.key->key_text, card);
    EXPECT_TRUE(channel.rendezvous->wait_end()) << "the desktop ends the channel";
    EXPECT_TRUE(network.logged(test.logged));
  }
}

TEST_F(ControlChannel, a_peer_that_does_not_read_its_answers_loses_its_channel) {
  auto& network = shared_network();
  testing::phone::Options options;
  options.stream_window = 256;  // the desktop's frames stay unread past the first few
  Channel channel(network, false, options);
  ASSERT_TRUE(channel.hello);
  auto& peer = *channel.rendezvous;
  peer.hello();
  // Nothing is read between the pings, so the small window fills and the desktop's pongs queue up.
  // Sixty-four pings are well above the 16 waiting answers at which it gives up.
  for (int i = 0; i < 64; ++i) peer.send("ping");
  EXPECT_TRUE(network.logged(
      "rendezvous protocol violation: 16 answers wait for a peer that is not reading"));
}

TEST(ControlChannelTimings, a_silent_peer_is_dropped_between_the_idle_time_and_one_ping_later) {
  // The phone must be dropped no earlier than 900 ms after its last frame. The upper bound is 900
  // + 300 + 1000 = 2200 ms: the idle time, one ping interval until the next check, and a second of
  // slack for a slow machine.
  constexpr auto ping = 300ms;
  constexpr auto idle = 900ms;
  // Needs its own network because the timings are fixed when a network starts.
  ControlNetwork network({ping, idle});
  Channel channel(network, false);
  ASSERT_TRUE(channel.hello);
  channel.rendezvous->hello();
  // The hello is the last thing the phone sends, so the silence is measured from here.
  auto last_frame = std::chrono::steady_clock::now();
  // The phone reads on (so the desktop's pings go out) but never answers.
  channel.rendezvous->answer_pings = false;
  // Keeps reading whatever the desktop sends until no further frame comes, which happens at the
  // end of the channel or after five seconds without one.
  while (channel.rendezvous->next(5s)) {
  }
  auto silent_for = std::chrono::steady_clock::now() - last_frame;
  // Tells those two apart: with no time to wait, it holds only if the channel has already ended.
  EXPECT_TRUE(channel.rendezvous->wait_end(0ms));
  EXPECT_GE(silent_for, idle);
  EXPECT_LT(silent_for, idle + ping + 1s) << "dropped at the first tick past the idle time";
  EXPECT_TRUE(network.logged("rendezvous peer silent past the idle timeout: nothing received for"));
}

}  // namespace
}  // namespace quenda::tunnel
