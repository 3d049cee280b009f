// Orchestration with test components put in through the replaceable constructors.
#include "sidecar/network.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "sidecar/fake_components.h"
#include "sidecar/runtime.h"
#include "sidecar/service_error.h"

namespace quenda::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Components;
using testing::eventually;
using testing::FakeSession;
using testing::Fixture;

// Compares the full start order, then the stop order. The stop is no exact mirror: the edge and
// the direct endpoint close first, and then the announcer, collector, mapper and Tor.
TEST(Network, starts_in_order_and_stops_in_reverse) {
  Fixture fixture;
  auto network = Network::start(fixture.start_config());
  EXPECT_EQ(fixture.components.journal.steps(),
            (std::vector<std::string>{"onion_key", "edge", "direct", "direct.listen", "mapper",
                                      "collector", "tor", "onion.listen", "announcer"}));
  NetStatus status = network->status();
  EXPECT_EQ(status.direct.state, "listening");
  // The port differs between runs, so only its being set is checked.
  EXPECT_GT(status.direct.port, 0);
  EXPECT_EQ(status.edge, "running");
  EXPECT_EQ(status.mdns, "announcing");
  EXPECT_EQ(status.tor.state, "starting");
  // FakeTor reports an empty address; this one is built from the onion key.
  EXPECT_EQ(status.tor.onion, std::string(56, 'a') + ".onion");

  fixture.components.journal.clear();
  network->close();
  // A second close must do nothing. If it repeated the work, the exact list below would hold the
  // steps twice.
  network->close();
  auto steps = fixture.components.journal.steps();
  std::vector<std::string> components;
  for (const auto& step : steps) {
    // The listeners' steps are taken out of the ordered list and checked below only for being
    // there, because both the edge and the network can be the one to close them.
    if (step.find("listener") == std::string::npos) components.push_back(step);
  }
  EXPECT_EQ(components, (std::vector<std::string>{"edge.close", "direct.close", "announcer.close",
                                                  "collector.close", "mapper.close", "tor.close"}));
  EXPECT_NE(std::find(steps.begin(), steps.end(), "direct.listener.close"), steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "onion.listener.close"), steps.end());
  EXPECT_EQ(network->status().edge, "stopped");
}

// Each case fails one required step and checks the error the caller gets and what is closed again.
// Nothing closable exists before the mapper, so the first three lists are empty. In the last case
// the edge is already built, yet no "edge.close" is expected.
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
      // Reached only if the start succeeds. ADD_FAILURE records the failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << c.failing;
    } catch (const ServiceError& error) {
      // The components throw std::runtime_error, so reaching this handler also shows that the
      // start turned it into a ServiceError. Another exception type would escape and fail the
      // test.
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

// Each case breaks one part that the network can do without. A Tor that does not start and an
// onion listener that fails give the same state but different error codes; a failed announcer
// shows only in mdns, and a failed mapper in none of these fields.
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
    // Declared after the fixture, so at the end of each round the network goes before the
    // components it uses.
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

  auto executor = fixture.components.pool.executor();
  auto first = std::make_shared<FakeSession>(executor, "phone", "direct");
  // Same key as the first session: the count is of sessions, not of devices.
  auto second = std::make_shared<FakeSession>(executor, "phone", "direct");
  fixture.components.direct_listener->arrive(first);
  fixture.components.direct_listener->arrive(second);
  // The sessions are accepted on the pool's threads, so the count is polled.
  EXPECT_TRUE(eventually([&] { return network->status().sessions.direct == 2; }));
  first->close();
  EXPECT_TRUE(eventually([&] { return network->status().sessions.direct == 1; }));
  network->close();
  // The second session was still open. The count has to be 0 as soon as close() returns, so there
  // is no polling here.
  EXPECT_EQ(network->status().sessions.direct, 0);
}

TEST(Runtime, net_start_runs_the_network_and_net_stop_ends_it) {
  Fixture fixture;
  // The events are written to nowhere. The writer is given only the raw descriptor, so sink has to
  // stay open as long as the writer is used.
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
  // Starting a running network again applies the new name and rebuilds nothing: the edge gets
  // "edge.name novo", and the registry is still opened just once.
  EXPECT_EQ(runtime.net_start(session, args)["desktop"]["name"], "novo");
  auto steps = fixture.components.journal.steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "edge.name novo"), steps.end());
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "registry"), 1);

  auto diagnostics = runtime.diagnostics_run(session, nullptr);
  // The text follows from the one flag that FakeMapper::probe() sets.
  EXPECT_EQ(diagnostics["checks"][4]["detail"], "o roteador responde a natpmp");

  EXPECT_EQ(runtime.net_stop(nullptr).dump(), R"({"state":"stopped"})");
  EXPECT_EQ(runtime.status().state, "stopped");

  // Once the session is cancelled, a start is refused even with good arguments and a network that
  // was stopped properly. The error is retryable.
  session.cancel();
  try {
    runtime.net_start(session, args);
    ADD_FAILURE() << "started while stopping";
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.code(), "tunnel_stopping");
    EXPECT_TRUE(error.retryable());
  }
}

// The failure outlives the exception: status() goes on reporting it, with its code, until
// net_stop() clears it.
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
  // The desktop is known although the start failed, because the identity is opened before the
  // onion key is loaded.
  EXPECT_TRUE(failed.desktop);
  runtime.net_stop(nullptr);
  EXPECT_FALSE(runtime.status().error);
}

}  // namespace
}  // namespace quenda::tunnel
