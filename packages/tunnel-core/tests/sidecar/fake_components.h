// Test components put in through the network's replaceable constructors: they record what they
// do, and the one named in `failing` throws from its constructor.
#pragma once

#include <condition_variable>
#include <deque>
#include <thread>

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
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
  }
  // The steps, without those that run on the edge's own task.
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& step : steps_) {
      if (step != "edge.serve") out.push_back(step);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

class FakeSession : public TransportSession {
 public:
  FakeSession(std::string key, std::string transport)
      : key_(std::move(key)), transport_(std::move(transport)) {}
  std::string peer_key() const override { return key_; }
  std::string transport() const override { return transport_; }
  void wait_done() override { ended_.wait_until(std::chrono::steady_clock::time_point::max()); }
  void close() override { ended_.cancel(); }

 private:
  std::string key_;
  std::string transport_;
  Cancellation ended_;
};

class FakeListener : public TransportListener {
 public:
  FakeListener(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  std::shared_ptr<TransportSession> accept(const Cancellation&) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
    if (closed_) return nullptr;
    auto session = waiting_.front();
    waiting_.pop_front();
    return session;
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    journal_.note(name_ + ".close");
    changed_.notify_all();
  }
  void arrive(std::shared_ptr<TransportSession> session) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(session));
    changed_.notify_all();
  }

 private:
  Journal& journal_;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<TransportSession>> waiting_;
  bool closed_ = false;
};

class FakeEdge : public Edge {
 public:
  FakeEdge(Journal& journal, EdgeConfig config) : journal_(journal), config_(std::move(config)) {}
  void serve(TransportListener& listener) override {
    journal_.note("edge.serve");
    {
      std::lock_guard lock(mutex_);
      listener_ = &listener;
    }
    while (listener.accept(stop_)) {
    }
  }
  void close(Deadline) override {
    journal_.note("edge.close");
    std::lock_guard lock(mutex_);
    if (listener_ != nullptr) listener_->close();
  }
  void set_desktop_name(const std::string& name) override { journal_.note("edge.name " + name); }
  void set_require_approval(bool) override {}
  RevokedConnections revoke(const std::string& device_id) override {
    journal_.note("edge.revoke " + device_id);
    config_.registry->revoke(device_id);
    config_.on_event("devices.changed", {{"deviceId", device_id}, {"revoked", true}});
    return {1, 2};
  }

 private:
  Journal& journal_;
  EdgeConfig config_;
  std::mutex mutex_;
  TransportListener* listener_ = nullptr;
  Cancellation stop_;
};

class FakeEndpoint : public DirectEndpoint {
 public:
  FakeEndpoint(Journal& journal, std::shared_ptr<FakeListener>& listener)
      : journal_(journal), listener_(listener) {}
  std::unique_ptr<TransportListener> listen(std::shared_ptr<DeviceRegistry>) override {
    journal_.note("direct.listen");
    auto listener = std::make_unique<FakeListener>(journal_, "direct.listener");
    listener_ = std::shared_ptr<FakeListener>(listener.get(), [](FakeListener*) {});
    return listener;
  }
  void close() override { journal_.note("direct.close"); }

 private:
  Journal& journal_;
  std::shared_ptr<FakeListener>& listener_;
};

template <typename Base>
class Closing : public Base {
 public:
  Closing(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void close() override { journal_.note(name_ + ".close"); }

 protected:
  Journal& journal_;
  std::string name_;
};

class FakeMapper : public Closing<PortMapper> {
 public:
  using Closing::Closing;
  ProbeResult probe(Deadline) override { return {false, true, false}; }
};

class FakeCollector : public Closing<CandidateCollector> {
 public:
  FakeCollector(Journal& journal, CollectorConfig config)
      : Closing(journal, "collector"), config_(std::move(config)) {}
  CandidateSnapshot snapshot() override {
    return {config_.port, {{"lan", "192.0.2.7:4740", ""}}, {}};
  }
  void collect(Deadline) override { journal_.note("collector.collect"); }
  void close() override {
    Closing::close();
    if (config_.mapper != nullptr) config_.mapper->close();
  }

 private:
  CollectorConfig config_;
};

class FakeTor : public Closing<TorService> {
 public:
  using Closing::Closing;
  TorState state() override { return {"starting", "", 0, false, false, false}; }
};

class FakeAnnouncer : public Closing<Announcer> {
 public:
  using Closing::Closing;
  void refresh() override { journal_.note("announcer.refresh"); }
};

// Components that record what they do; `failing` names the constructor that throws.
struct Components {
  Journal journal;
  std::shared_ptr<FakeListener> direct_listener;
  std::string failing;

  void maybe_fail(const std::string& step) {
    journal.note(step);
    if (step == failing) throw std::runtime_error(step + " refused");
  }

  std::shared_ptr<const identity::Identity> keys =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());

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
    return pairing::Registry::open(
        {identity.id, identity.name, *parse_timestamp(identity.created_at)}, paths);
  }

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
      return std::string(56, 'a');
    };
    seams.new_edge = [this](EdgeConfig config) -> std::unique_ptr<Edge> {
      maybe_fail("edge");
      return std::make_unique<FakeEdge>(journal, std::move(config));
    };
    seams.new_direct = [this](UniqueFd, const Identity&) -> std::unique_ptr<DirectEndpoint> {
      maybe_fail("direct");
      return std::make_unique<FakeEndpoint>(journal, direct_listener);
    };
    seams.new_port_mapper = [this](std::uint16_t, LogFunction) -> std::unique_ptr<PortMapper> {
      maybe_fail("mapper");
      return std::make_unique<FakeMapper>(journal, "mapper");
    };
    seams.new_collector = [this](CollectorConfig config) -> std::unique_ptr<CandidateCollector> {
      maybe_fail("collector");
      auto collector = std::make_unique<FakeCollector>(journal, config);
      config.on_change(collector->snapshot());
      return collector;
    };
    seams.start_tor = [this](TorConfig) -> std::unique_ptr<TorService> {
      maybe_fail("tor");
      return std::make_unique<FakeTor>(journal, "tor");
    };
    seams.listen_onion =
        [this](TorService&, const Identity&,
               std::shared_ptr<DeviceRegistry>) -> std::unique_ptr<TransportListener> {
      maybe_fail("onion.listen");
      return std::make_unique<FakeListener>(journal, "onion.listener");
    };
    seams.new_announcer = [this](AnnouncerConfig) -> std::unique_ptr<Announcer> {
      maybe_fail("announcer");
      return std::make_unique<FakeAnnouncer>(journal, "announcer");
    };
    return seams;
  }
};

struct Fixture {
  testing::TempDir dir;
  Logger logger{[](std::string_view) {}};
  Components components;

  StartConfig start_config(bool tor = true) {
    StartConfig config;
    config.paths = state_paths(dir.path().native());
    config.logger = &logger;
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

// Polls `condition` until it holds; the limit only stops a broken build from hanging.
template <typename Condition>
bool eventually(Condition condition) {
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace quenda::tunnel::testing
