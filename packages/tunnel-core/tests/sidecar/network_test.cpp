// Orchestration with test components put in through the replaceable constructors.
#include "sidecar/network.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "sidecar/runtime.h"
#include "sidecar/service_error.h"
#include "support.h"

namespace quenda::tunnel {
namespace {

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
  explicit FakeEdge(Journal& journal) : journal_(journal) {}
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

 private:
  Journal& journal_;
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

class NullRegistry : public DeviceRegistry {
 public:
  std::string registered_key(std::string_view) override { return ""; }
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

  NetworkConfig config() {
    NetworkConfig seams;
    seams.preferred_port = -1;
    seams.open_identity = [this](const Paths&, const std::string& name) {
      maybe_fail("identity");
      return Identity{"desk-id",
                      name,
                      std::vector<std::uint8_t>(32, 7),
                      "key-text",
                      "0123456789abcdef",
                      "2025-01-01T00:00:00Z"};
    };
    seams.open_registry = [this](const Identity&, const Paths&) {
      maybe_fail("registry");
      return std::make_shared<NullRegistry>();
    };
    seams.load_onion_key = [this](const std::filesystem::path&) {
      maybe_fail("onion_key");
      return std::string(56, 'a');
    };
    seams.new_edge = [this](EdgeConfig) -> std::unique_ptr<Edge> {
      maybe_fail("edge");
      return std::make_unique<FakeEdge>(journal);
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
    config.identity = {"desk-id", "pc", std::vector<std::uint8_t>(32, 7), "key-text", "f", ""};
    config.desktop = {"desk-id", "pc", "key-text"};
    config.devices = std::make_shared<NullRegistry>();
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

TEST(Network, starts_in_order_and_stops_in_reverse) {
  Fixture fixture;
  auto network = Network::start(fixture.start_config());
  EXPECT_EQ(fixture.components.journal.steps(),
            (std::vector<std::string>{"onion_key", "edge", "direct", "direct.listen", "mapper",
                                      "collector", "tor", "onion.listen", "announcer"}));
  NetStatus status = network->status();
  EXPECT_EQ(status.direct.state, "listening");
  EXPECT_GT(status.direct.port, 0);
  EXPECT_EQ(status.edge, "running");
  EXPECT_EQ(status.mdns, "announcing");
  EXPECT_EQ(status.tor.state, "starting");
  EXPECT_EQ(status.tor.onion, std::string(56, 'a') + ".onion");

  fixture.components.journal.clear();
  network->close();
  network->close();
  auto steps = fixture.components.journal.steps();
  std::vector<std::string> components;
  for (const auto& step : steps) {
    if (step.find("listener") == std::string::npos) components.push_back(step);
  }
  EXPECT_EQ(components, (std::vector<std::string>{"edge.close", "direct.close", "announcer.close",
                                                  "collector.close", "mapper.close", "tor.close"}));
  EXPECT_NE(std::find(steps.begin(), steps.end(), "direct.listener.close"), steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "onion.listener.close"), steps.end());
  EXPECT_EQ(network->status().edge, "stopped");
}

TEST(Network, failed_step_undoes_what_was_built) {
  struct Case {
    std::string failing;
    std::string code;
    bool retryable;
    std::vector<std::string> closes;
  } cases[] = {
      {"onion_key", "onion_key", true, {}},
      {"edge", "edge_failed", false, {}},
      {"direct", "direct_listen", true, {}},
      {"collector",
       "args_invalid",
       false,
       {"mapper.close", "direct.listener.close", "direct.close"}},
  };
  for (const auto& c : cases) {
    Fixture fixture;
    fixture.components.failing = c.failing;
    try {
      Network::start(fixture.start_config());
      ADD_FAILURE() << c.failing;
    } catch (const ServiceError& error) {
      EXPECT_EQ(error.code(), c.code) << c.failing;
      EXPECT_EQ(error.retryable(), c.retryable) << c.failing;
    }
    std::vector<std::string> closes;
    for (const auto& step : fixture.components.journal.steps()) {
      if (step.ends_with(".close")) closes.push_back(step);
    }
    EXPECT_EQ(closes, c.closes) << c.failing;
  }
}

TEST(Network, optional_parts_fail_without_failing_the_start) {
  struct Case {
    std::string failing;
    std::string tor_state;
    std::string tor_error;
    std::string mdns;
  } cases[] = {
      {"tor", "failed", "tor_unavailable", "announcing"},
      {"onion.listen", "failed", "tor_listener", "announcing"},
      {"announcer", "starting", "", "failed"},
      {"mapper", "starting", "", "announcing"},
  };
  for (const auto& c : cases) {
    Fixture fixture;
    fixture.components.failing = c.failing;
    auto network = Network::start(fixture.start_config());
    NetStatus status = network->status();
    EXPECT_EQ(status.tor.state, c.tor_state) << c.failing;
    EXPECT_EQ(status.tor.error, c.tor_error) << c.failing;
    EXPECT_EQ(status.mdns, c.mdns) << c.failing;
    EXPECT_EQ(status.edge, "running") << c.failing;
  }
}

TEST(Network, tor_off_builds_no_tor_and_sessions_are_counted) {
  Fixture fixture;
  auto network = Network::start(fixture.start_config(false));
  auto steps = fixture.components.journal.steps();
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "tor"), steps.end());
  EXPECT_EQ(network->status().tor.state, "disabled");

  auto first = std::make_shared<FakeSession>("phone", "direct");
  auto second = std::make_shared<FakeSession>("phone", "direct");
  fixture.components.direct_listener->arrive(first);
  fixture.components.direct_listener->arrive(second);
  EXPECT_TRUE(eventually([&] { return network->status().sessions.direct == 2; }));
  first->close();
  EXPECT_TRUE(eventually([&] { return network->status().sessions.direct == 1; }));
  network->close();
  EXPECT_EQ(network->status().sessions.direct, 0);
}

TEST(Runtime, net_start_runs_the_network_and_net_stop_ends_it) {
  Fixture fixture;
  UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  rpc::Writer writer(sink.get());
  RuntimeOptions options{state_paths(fixture.dir.path().native()), &fixture.logger, "",
                         fixture.components.config()};
  Runtime runtime(writer, options);
  Cancellation session;
  nlohmann::ordered_json args = {{"desktopName", "pc"},
                                 {"staticDir", "/s"},
                                 {"bridgeUrl", "http://127.0.0.1:9"},
                                 {"proxySecret", "p"}};
  auto started = runtime.net_start(session, args);
  EXPECT_EQ(started["state"], "ready");
  EXPECT_EQ(started["desktop"]["fingerprint"], "0123456789abcdef");
  EXPECT_EQ(started["direct"]["candidates"][0]["kind"], "lan");

  args["desktopName"] = "novo";
  EXPECT_EQ(runtime.net_start(session, args)["desktop"]["name"], "novo");
  auto steps = fixture.components.journal.steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "edge.name novo"), steps.end());
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "registry"), 1);

  auto diagnostics = runtime.diagnostics_run(session, nullptr);
  EXPECT_EQ(diagnostics["checks"][4]["detail"], "o roteador responde a natpmp");

  EXPECT_EQ(runtime.net_stop(nullptr).dump(), R"({"state":"stopped"})");
  EXPECT_EQ(runtime.status().state, "stopped");

  session.cancel();
  try {
    runtime.net_start(session, args);
    ADD_FAILURE() << "started while stopping";
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.code(), "tunnel_stopping");
    EXPECT_TRUE(error.retryable());
  }
}

TEST(Runtime, failed_start_is_shown_until_a_stop) {
  Fixture fixture;
  fixture.components.failing = "onion_key";
  UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  rpc::Writer writer(sink.get());
  Runtime runtime(writer, {state_paths(fixture.dir.path().native()), &fixture.logger, "",
                           fixture.components.config()});
  Cancellation session;
  EXPECT_THROW(runtime.net_start(session, {{"desktopName", "pc"},
                                           {"staticDir", "/s"},
                                           {"bridgeUrl", "http://127.0.0.1:9"},
                                           {"proxySecret", "p"}}),
               ServiceError);
  NetStatus failed = runtime.status();
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.direct.state, "failed");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "onion_key");
  EXPECT_TRUE(failed.desktop);
  runtime.net_stop(nullptr);
  EXPECT_FALSE(runtime.status().error);
}

}  // namespace
}  // namespace quenda::tunnel
