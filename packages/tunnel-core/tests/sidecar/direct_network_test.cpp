// The network started with the real direct endpoint, device registry and pairing sessions, an
// echoing stand-in edge and a stand-in collector, reached by the phone simulator.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/pool.h"
#include "pairing/fixtures.h"
#include "phone/phone.h"
#include "sidecar/network.h"
#include "support.h"

namespace quenda::tunnel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::phone::Phone;
using testing::phone::PhoneKey;

// Echoes every byte of every data stream of every session it is given.
class EchoEdge : public Edge {
 public:
  explicit EchoEdge(EdgeConfig config) : config_(std::move(config)) {}

  asio::awaitable<void> serve(transport::Listener& listener) override {
    listener_ = &listener;
    for (;;) {
      std::shared_ptr<transport::Session> session;
      try {
        session = co_await listener.accept();
      } catch (const transport::Error&) {
        co_return;
      }
      // Each session gets its own coroutine, so the loop can accept the next phone at once. The
      // shared pointer is passed by value and keeps the session alive for as long as it is served.
      asio::co_spawn(config_.executor, serve_session(session), asio::detached);
    }
  }
  asio::awaitable<void> close(Deadline) override {
    if (listener_ != nullptr) co_await listener_->close();
  }
  void set_desktop_name(const std::string&) override {}
  void set_require_approval(bool) override {}
  asio::awaitable<RevokedConnections> revoke(const std::string&) override {
    co_return RevokedConnections{};
  }

 private:
  asio::awaitable<void> serve_session(std::shared_ptr<transport::Session> session) {
    for (;;) {
      std::shared_ptr<transport::Stream> stream;
      try {
        // Waits here for the phone's next stream; an exception ends the serving of this session,
        // not of the edge.
        stream = co_await session->accept_stream();
      } catch (const std::exception&) {
        co_return;
      }
      asio::co_spawn(config_.executor, echo(stream), asio::detached);
    }
  }
  // Static, so it depends on nothing but the stream it holds.
  static asio::awaitable<void> echo(std::shared_ptr<transport::Stream> stream) {
    std::vector<char> buffer(64 * 1024);
    try {
      for (;;) {
        auto got = co_await stream->async_read_some(asio::buffer(buffer), asio::use_awaitable);
        // Writes back the whole piece before reading on, which keeps the bytes in order and means
        // the phone sets the pace by how fast it reads.
        co_await asio::async_write(*stream, asio::buffer(buffer.data(), got), asio::use_awaitable);
      }
    } catch (const boost::system::system_error& error) {
      // End of input means the phone has finished sending, so the echo ends its own direction too;
      // without that the phone would wait for the end of the reply. Other errors just end the
      // coroutine.
      if (error.code() == asio::error::eof) stream->shutdown_send();
    }
  }

  EdgeConfig config_;
  transport::Listener* listener_ = nullptr;
};

// Candidates that never change.
class StandInCollector : public CandidateCollector {
 public:
  explicit StandInCollector(CollectorConfig config) : config_(std::move(config)) {}
  // Only the port is filled in, and the candidate list is empty.
  CandidateSnapshot snapshot() override { return {config_.port, {}, {}}; }
  asio::awaitable<void> collect() override { co_return; }
  asio::awaitable<void> close() override { co_return; }

 private:
  CollectorConfig config_;
};

// Like a desktop with an edge that answers: tests reach the registry and the pairing sessions
// directly, because the network is given the same shared objects. The log is discarded.
struct EchoNetwork {
  testing::TempDir dir;
  async::Pool pool{2};
  Logger logger{[](std::string_view) {}};
  std::shared_ptr<const identity::Identity> keys =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<pairing::Registry> registry;
  std::shared_ptr<pairing::Sessions> sessions = std::make_shared<pairing::Sessions>();
  std::shared_ptr<Network> network;

  EchoNetwork() {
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
    config.sessions = sessions;
    config.tor_enabled = false;
    config.seams.listen_host = "127.0.0.1";
    // As long as an onion address without its ending, and enough here because Tor is off and no
    // test in this place reads a card.
    config.seams.load_onion_key = [](const std::filesystem::path&) { return std::string(56, 'a'); };
    config.seams.new_edge = [](EdgeConfig edge) { return std::make_unique<EchoEdge>(edge); };
    config.seams.new_collector = [](CollectorConfig collector) {
      return std::make_unique<StandInCollector>(collector);
    };
    network = Network::start(std::move(config));
  }
  // The network's work runs on the pool, so it has to be closed while the pool is still running.
  ~EchoNetwork() {
    network->close();
    pool.stop();
  }

  // Does not register the key. The test decides whether the phone arrives known or unknown.
  std::unique_ptr<Phone> connect(std::shared_ptr<PhoneKey> key) {
    testing::phone::Options options;
    options.key = std::move(key);
    auto port = static_cast<std::uint16_t>(network->status().direct.port);
    return Phone::connect(testing::phone::loopback(port), options);
  }
};

// Sends `bytes` on a new data stream, ends it, and reads the echo to its end.
std::string echo(Phone& phone, const std::string& bytes) {
  // The last piece carries the end flag: 1 MiB goes out as four pieces of 256 KiB, and only the
  // one at 768 KiB reaches the size. `bytes` must not be empty, or the loop would send nothing and
  // never end the stream.
  auto stream = phone.open_stream('D');
  for (std::size_t at = 0; at < bytes.size(); at += 256 * 1024) {
    phone.wait_send_room(stream, 2 << 20, 30s);
    phone.send(stream, std::string_view(bytes).substr(at, 256 * 1024),
               at + 256 * 1024 >= bytes.size());
  }
  // Asking for one byte more than was sent lets the read run to the end of the stream and reveals
  // an echo that is too long.
  return phone.read(stream, bytes.size() + 1, 60s);
}

TEST(DirectNetwork, pairing_phone_comes_in_restricted_and_is_promoted_once_paired) {
  EchoNetwork echo_network;
  auto& network = *echo_network.network;
  EXPECT_EQ(network.status().edge, "running");
  pairing::Payload payload;
  payload.d = {echo_network.keys->id(), "pc", echo_network.keys->public_key_text()};
  payload.o = testing::test_onion();
  // A pairing has to be open before the phone connects, since its key is not in the registry yet.
  echo_network.sessions->begin(600s, payload);

  auto key = PhoneKey::ed25519();
  auto phone = echo_network.connect(key);
  ASSERT_TRUE(phone->handshake_completed());
  EXPECT_EQ(echo(*phone, "pair me"), "pair me") << "the one data stream of a restricted session";
  auto refused = phone->open_stream('D');
  auto end = phone->wait_stream_end(refused);
  // The refusal may reach the phone as a reset or as a stop, so either one counts.
  EXPECT_TRUE(end.reset == 272u || end.stop == 272u) << "a second one is refused while restricted";
  EXPECT_TRUE(testing::eventually([&] { return network.status().sessions.direct == 1; }));
  EXPECT_EQ(network.transports_of(key->key_text), std::vector<std::string>{"direct"});

  echo_network.registry->pair(
      {"Phone", "Pixel 8", "android", "quenda 2.1", key->key_text, "direct", ""});
  // The registry entry comes first, then the live session is promoted by its key. The result of 1
  // is the single session this phone has open.
  EXPECT_EQ(network.served_listener()->promote(key->key_text), 1);
  // Still the same connection: the phone gets its new rights without reconnecting, though its one
  // restricted stream was already used.
  EXPECT_EQ(echo(*phone, "paired"), "paired") << "registered sessions get any number";
  phone->close();
  EXPECT_TRUE(testing::eventually([&] { return network.status().sessions.direct == 0; }));
}

TEST(DirectNetwork, fifty_connections_in_a_row_each_echo_a_mebibyte_byte_exact) {
  EchoNetwork echo_network;
  auto key = PhoneKey::ed25519();
  echo_network.registry->pair(
      {"Phone", "Pixel 8", "android", "quenda 2.1", key->key_text, "direct", ""});
  std::string payload(1 << 20, '\0');
  // i * 7 alone would repeat after 256 bytes. Adding i / 251 shifts the pattern, so byte 0 is 0
  // while byte 256 is 1, and a lost or swapped block shows up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  for (int round = 0; round < 50; ++round) {
    auto phone = echo_network.connect(key);
    ASSERT_TRUE(phone->handshake_completed()) << round;
    std::string back = echo(*phone, payload);
    ASSERT_EQ(back.size(), payload.size()) << round;
    // Compared as a plain truth value so that a mismatch does not print two mebibytes of data.
    ASSERT_TRUE(back == payload) << round;
    phone->close();
  }
  // Closed sessions must also leave the count, which happens a little after the phone closes,
  // hence the polling.
  EXPECT_TRUE(testing::eventually(
      [&] { return echo_network.network->status().sessions.direct == 0; }));
}

}  // namespace
}  // namespace quenda::tunnel
