// The tunnel supervisor's part of the exit, seen from the keep-awake channel and the page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tunnel/supervisor.h"

namespace quenda::tunnel {
namespace {

TEST(TunnelSupervisor, stop_happens_once_forgetting_phones_and_telling_the_page) {
  auto ends = bridge::make_keep_awake_channel();
  std::vector<std::pair<std::string, host::Json>> events;
  SupervisorSetup setup;
  setup.keep_awake = ends.sender;
  setup.emit = [&events](std::string_view event, const host::Json& payload) { events.emplace_back(event, payload); };
  std::optional<TunnelSupervisor> supervisor;
  supervisor.emplace(std::move(setup));
  EXPECT_FALSE(supervisor->stopping());

  supervisor->stop();
  supervisor->stop();
  EXPECT_TRUE(supervisor->stopping());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "tunnel://state");
  EXPECT_EQ(events[0].second.dump(), R"({"event":"tunnel.state","data":{"state":"stopped"}})");

  // Exactly one ForgetAll reached the keep-awake thread before the channel closes.
  { const bridge::KeepAwakeSender dropped = std::move(ends.sender); }
  supervisor.reset();
  std::vector<bridge::KeepAwakeNotice> received;
  while (auto notice = ends.receiver.next()) received.push_back(std::move(*notice));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<bridge::keep_awake::ForgetAll>(received[0]));
}

TEST(TunnelSupervisor, stop_without_keep_awake_or_page_still_stops) {
  TunnelSupervisor supervisor;
  supervisor.stop();
  EXPECT_TRUE(supervisor.stopping());
}

}  // namespace
}  // namespace quenda::tunnel
