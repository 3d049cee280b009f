// Test components put in through the network's replaceable constructors: they record what they
// do, and the one named in `failing` throws from its constructor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "async/pool.h"
#include "async/queue.h"
#include "async/signal.h"
#include "identity/identity.h"
#include "logx/timestamp.h"
#include "sidecar/network.h"
#include "support.h"

namespace quenda::tunnel::testing {

using namespace std::chrono_literals;

// What the components did, in order.
class Journal {
 public:
  void note(const std::string& step) {
    // Steps come from the test's thread and from coroutines on the pool's threads, so each access
    // to the list takes the lock.
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
  }
  // The steps, without those that run on the edge's own task.
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& step : steps_) {
      // "edge.serve" is noted whenever the serving task first gets to run, so its place among the
      // other steps changes from run to run. Leaving it out lets a test compare the whole list
      // exactly.
      if (step != "edge.serve") out.push_back(step);
    }
    return out;
  }
  // Lets one test check the start and the stop as two separate lists.
  void clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// A session that ends when it is closed.
class FakeSession : public transport::Session {
 public:
  FakeSession(boost::asio::any_io_executor executor, std::string key, std::string transport)
      : key_(std::move(key)), transport_(std::move(transport)), ended_(executor) {}
  // Hands out no stream: it suspends until close() sets the signal and then throws the closed
  // error, so a caller looping over streams ends with the session.
  boost::asio::awaitable<std::shared_ptr<transport::Stream>> accept_stream() override {
    co_await ended_.async_wait(boost::asio::use_awaitable);
    throw transport::Error(make_error_code(transport::Errc::closed));
  }
  // One signal carries the whole state: setting it wakes accept_stream() and wait_done(), turns
  // done() true and makes err() return the closed error.
  void close() override { ended_.set(); }
  boost::asio::awaitable<void> wait_done() override {
    co_await ended_.async_wait(boost::asio::use_awaitable);
  }
  bool done() const override { return ended_.is_set(); }
  std::optional<transport::Error> err() const override {
    if (!done()) return std::nullopt;
    return transport::Error(make_error_code(transport::Errc::closed));
  }
  transport::Address local_addr() const override { return {}; }
  transport::Address remote_addr() const override { return {}; }
  std::string peer_key() const override { return key_; }
  // Constant, so a session with an invented key such as "phone" also passes as registered.
  bool registered() const override { return true; }
  std::string transport() const override { return transport_; }

 private:
  std::string key_;
  std::string transport_;
  async::Signal ended_;
};

// A listener whose sessions the test hands in.
class FakeListener : public transport::Listener {
 public:
  FakeListener(boost::asio::any_io_executor executor, Journal& journal, std::string name)
      : journal_(journal), name_(std::move(name)), waiting_(executor, 64) {}
  boost::asio::awaitable<std::shared_ptr<transport::Session>> accept() override {
    // as_tuple returns the queue's error as a value instead of throwing it, so the next line can
    // turn it into the transport error that callers of a listener expect.
    auto [failure, session] =
        co_await waiting_.async_pop(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (failure) throw transport::Error(make_error_code(transport::Errc::closed));
    co_return session;
  }
  std::optional<transport::Address> addr() const override { return std::nullopt; }
  boost::asio::awaitable<void> close() override {
    // Only the first call does anything. Without the exchange, a listener closed both by the edge
    // and by its owner would appear twice in the journal.
    if (!closed_.exchange(true)) {
      journal_.note(name_ + ".close");
      // Closing the queue gives back the sessions that were never accepted. No one else will end
      // them, so they are closed here, which wakes whatever waits on them.
      for (auto& session : waiting_.close()) session->close();
    }
    co_return;
  }
  int close_key(std::string_view) override { return 0; }
  int promote(std::string_view) override { return 0; }
  // Returns without waiting for accept(), so a test has to poll for the effect, as network_test
  // does with eventually().
  void arrive(std::shared_ptr<transport::Session> session) { waiting_.try_push(session); }

 private:
  Journal& journal_;
  std::string name_;
  async::Queue<std::shared_ptr<transport::Session>> waiting_;
  std::atomic<bool> closed_ = false;
};

// An edge that accepts sessions without serving them. Revocation is the exception: it changes the
// registry and sends the event through the config it was given, so tests can follow both.
class FakeEdge : public Edge {
 public:
  FakeEdge(Journal& journal, EdgeConfig config) : journal_(journal), config_(std::move(config)) {}
  // Keeps a plain pointer to the listener for close(). The listener is not owned, so it has to
  // live until close() has finished with it.
  boost::asio::awaitable<void> serve(transport::Listener& listener) override {
    journal_.note("edge.serve");
    {
      // The block releases the lock before the first co_await. A std::mutex must not be held
      // across a suspension, because the coroutine may resume on another thread.
      std::lock_guard lock(mutex_);
      listener_ = &listener;
    }
    try {
      // The accepted session is dropped at once; the tests need only that something keeps taking
      // sessions from the listener. The loop ends when accept() throws.
      for (;;) co_await listener.accept();
    } catch (const std::exception&) {
      // The listener closed.
    }
  }
  boost::asio::awaitable<void> close(Deadline) override {
    // Noted before the listener is closed, so "edge.close" comes ahead of the listener's own step
    // when the edge is the one closing it.
    journal_.note("edge.close");
    transport::Listener* listener = nullptr;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    // The pointer is still null if the serving task has not run yet; then nothing is closed here
    // and the listener is left to its owner. The call is made outside the lock because it
    // suspends.
    if (listener != nullptr) co_await listener->close();
  }
  void set_desktop_name(const std::string& name) override { journal_.note("edge.name " + name); }
  void set_require_approval(bool) override {}
  boost::asio::awaitable<RevokedConnections> revoke(const std::string& device_id) override {
    journal_.note("edge.revoke " + device_id);
    // The registry is changed before the event goes out, so a receiver that reads the device on
    // the event already finds it revoked.
    config_.registry->revoke(device_id);
    config_.on_event("devices.changed", {{"deviceId", device_id}, {"revoked", true}});
    // Fixed, unequal counts: a test can see that they came through the edge and were not swapped.
    // The path without a network reports 0 and 0 instead.
    co_return RevokedConnections{1, 2};
  }

 private:
  Journal& journal_;
  EdgeConfig config_;
  std::mutex mutex_;
  transport::Listener* listener_ = nullptr;
};

// A direct endpoint without traffic. It holds references to the journal and to the owner's
// listener pointer, so both have to outlive it.
class FakeEndpoint : public DirectEndpoint {
 public:
  FakeEndpoint(boost::asio::any_io_executor executor, Journal& journal,
               std::shared_ptr<FakeListener>& listener)
      : executor_(std::move(executor)), journal_(journal), listener_(listener) {}
  std::shared_ptr<transport::Listener> listen(std::shared_ptr<DeviceRegistry>,
                                              std::shared_ptr<transport::PairingGate>) override {
    journal_.note("direct.listen");
    // Assigns through the reference into Components::direct_listener, which is how a test gets
    // hold of the listener that the network is using.
    listener_ = std::make_shared<FakeListener>(executor_, journal_, "direct.listener");
    return listener_;
  }
  boost::asio::awaitable<void> close() override {
    journal_.note("direct.close");
    co_return;
  }
  void handle_packets(PacketHandler) override {}
  transport::Address local_addr() const override { return {}; }
  std::size_t write_to(std::span<const std::uint8_t> bytes, const transport::Address&) override {
    // Claims a complete write although nothing is sent.
    return bytes.size();
  }
  boost::asio::awaitable<transport::PunchReport> punch(std::vector<transport::Address>) override {
    co_return transport::PunchReport{};
  }

 private:
  boost::asio::any_io_executor executor_;
  Journal& journal_;
  std::shared_ptr<FakeListener>& listener_;
};

// Shared close() for the components below: it notes "<name>.close" and finishes. The members are
// protected so that derived classes can note their own steps.
template <typename Base>
class Closing : public Base {
 public:
  Closing(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  boost::asio::awaitable<void> close() override {
    journal_.note(name_ + ".close");
    co_return;
  }

 protected:
  Journal& journal_;
  std::string name_;
};

class FakeMapper : public Closing<PortMapper> {
 public:
  using Closing::Closing;
  boost::asio::awaitable<ProbeResult> probe() override {
    // Only the second flag is set; the runtime test sees it as "natpmp" in the diagnostics text.
    co_return ProbeResult{false, true, false};
  }
};

class FakeCollector : public Closing<CandidateCollector> {
 public:
  FakeCollector(Journal& journal, CollectorConfig config)
      : Closing(journal, "collector"), config_(std::move(config)) {}
  CandidateSnapshot snapshot() override {
    // One fixed candidate of kind "lan" on the configured port field. Its address is from a
    // documentation range, so it appears in the status but is not taken into a pairing code.
    return {config_.port, {{"lan", "192.0.2.7:4740", ""}}, {}};
  }
  boost::asio::awaitable<void> collect() override {
    journal_.note("collector.collect");
    co_return;
  }
  boost::asio::awaitable<void> close() override {
    // The base class notes "collector.close" first and the mapper is closed after it, which gives
    // the order that the stop test expects.
    co_await Closing::close();
    // The network can run without a mapper, as when the mapper's constructor fails, so the pointer
    // may be null.
    if (config_.mapper != nullptr) co_await config_.mapper->close();
  }

 private:
  CollectorConfig config_;
};

class FakeTor : public Closing<TorService> {
 public:
  using Closing::Closing;
  // Stays at "starting" for good and with an empty address, so an onion address in the network's
  // status must come from the key and not from here.
  TorState state() override { return {"starting", "", 0, false, false, false}; }
};

class FakeAnnouncer : public Closing<Announcer> {
 public:
  using Closing::Closing;
  boost::asio::awaitable<void> refresh() override {
    journal_.note("announcer.refresh");
    co_return;
  }
};

// Components that record what they do; `failing` names the constructor that throws.
struct Components {
  // The network's threads for the components built from here.
  async::Pool pool{2};
  Journal journal;
  // Null until FakeEndpoint::listen() fills it. It is declared after the pool and the journal,
  // which the listener uses, so this reference is released before they are destroyed.
  std::shared_ptr<FakeListener> direct_listener;
  // Empty means that no step fails, since no step has an empty name.
  std::string failing;

  void maybe_fail(const std::string& step) {
    // Noted before the throw, so the failing step is still in the journal. The component itself is
    // not built yet at this point and therefore leaves no close step.
    journal.note(step);
    if (step == failing) throw std::runtime_error(step + " refused");
  }

  // One key pair for each Components object. Every identity() call shares it, so a registry that a
  // test opens by itself belongs to the same desktop as the one the runtime opens.
  std::shared_ptr<const identity::Identity> keys =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());

  // Only the name varies. The fingerprint is a fixed text, not worked out from the key, and the
  // runtime test expects exactly this text back.
  Identity identity(const std::string& name) {
    return Identity{keys->id(),
                    name,
                    std::vector<std::uint8_t>(keys->public_key().begin(), keys->public_key().end()),
                    keys->public_key_text(),
                    "0123456789abcdef",
                    "2025-01-01T00:00:00Z",
                    keys};
  }

  // The real registry of the identity in the state folder.
  static std::shared_ptr<pairing::Registry> registry(const Identity& identity, const Paths& paths) {
    // The parsed time is dereferenced unchecked, so created_at must be a valid timestamp, as the
    // one from identity() is.
    return pairing::Registry::open(
        {identity.id, identity.name, *parse_timestamp(identity.created_at)}, paths);
  }

  // Builds the replaceable constructors. The lambdas capture this object by pointer, so it must
  // outlive every network or runtime that holds the config.
  NetworkConfig config() {
    NetworkConfig seams;
    seams.preferred_port = -1;
    seams.open_identity = [this](const Paths&, const std::string& name) {
      maybe_fail("identity");
      return identity(name);
    };
    seams.open_registry = [this](const Identity& identity, const Paths& paths) {
      maybe_fail("registry");
      return registry(identity, paths);
    };
    seams.load_onion_key = [this](const std::filesystem::path&) {
      maybe_fail("onion_key");
      // The status test expects this text with ".onion" added as the address.
      return std::string(56, 'a');
    };
    seams.new_edge = [this](EdgeConfig config) -> std::unique_ptr<Edge> {
      maybe_fail("edge");
      return std::make_unique<FakeEdge>(journal, std::move(config));
    };
    seams.new_direct = [this](boost::asio::any_io_executor executor, UniqueFd,
                              const Identity&) -> std::shared_ptr<DirectEndpoint> {
      maybe_fail("direct");
      return std::make_shared<FakeEndpoint>(executor, journal, direct_listener);
    };
    seams.new_port_mapper = [this](boost::asio::any_io_executor, std::uint16_t,
                                   LogFunction) -> std::unique_ptr<PortMapper> {
      maybe_fail("mapper");
      return std::make_unique<FakeMapper>(journal, "mapper");
    };
    seams.new_collector = [this](CollectorConfig config) -> std::unique_ptr<CandidateCollector> {
      maybe_fail("collector");
      // The config is copied, not moved, because its on_change is still called on the next line.
      auto collector = std::make_unique<FakeCollector>(journal, config);
      // Reports the candidate while the collector is being built, so the network has one without
      // waiting for collect().
      config.on_change(collector->snapshot());
      return collector;
    };
    seams.start_tor = [this](TorConfig) -> std::unique_ptr<TorService> {
      maybe_fail("tor");
      return std::make_unique<FakeTor>(journal, "tor");
    };
    seams.listen_onion =
        [this](TorService&, const Identity&, std::shared_ptr<DeviceRegistry>,
               std::shared_ptr<transport::PairingGate>) -> std::shared_ptr<transport::Listener> {
      maybe_fail("onion.listen");
      // This constructor gets no executor, so the pool's is used. The listener is not kept for the
      // test, so sessions can be handed in only on the direct side.
      return std::make_shared<FakeListener>(pool.executor(), journal, "onion.listener");
    };
    seams.new_announcer = [this](AnnouncerConfig) -> std::unique_ptr<Announcer> {
      maybe_fail("announcer");
      return std::make_unique<FakeAnnouncer>(journal, "announcer");
    };
    return seams;
  }
};

// Everything a started network borrows. Declare it before the network in a test, so that the
// network is destroyed first.
struct Fixture {
  testing::TempDir dir;
  Logger logger{[](std::string_view) {}};
  Components components;

  StartConfig start_config(bool tor = true) {
    StartConfig config;
    config.executor = components.pool.executor();
    config.paths = state_paths(dir.path().native());
    config.logger = &logger;
    // The identity and registry are made directly, without maybe_fail(), so neither shows up as a
    // step when Network::start() is called with this config. The identity comes first because the
    // next lines read it.
    config.identity = components.identity("pc");
    config.desktop = {config.identity.id, "pc", config.identity.public_key_text};
    config.devices = Components::registry(config.identity, config.paths);
    config.static_dir = "/s";
    config.bridge_url = "http://127.0.0.1:9";
    config.proxy_secret = "p";
    config.tor_enabled = tor;
    config.tor_executable = "/usr/bin/tor";
    config.seams = components.config();
    return config;
  }
};

}  // namespace quenda::tunnel::testing
