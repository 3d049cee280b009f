// A phone's connection at its limit of 128 terminals, with real light shells.
#include <gtest/gtest.h>

#include "remote_support.h"

namespace quenda::bridge::testing {
namespace {

TEST(RemoteChannelLimit, a_connection_holds_128_channels_and_a_kill_frees_one) {
  Bridge bridge(remote_calls());
  auto phone = bridge.phone(token_headers());
  std::vector<std::uint32_t> ids;
  // In batches, each well inside the 16 calls a session may have in flight.
  constexpr std::uint32_t kBatch = 8;
  for (std::uint32_t first = 1; first <= kMaxChannels; first += kBatch) {
    for (std::uint32_t channel = first; channel < first + kBatch; ++channel) {
      phone->call(channel, "pty_spawn", spawn_args({{"__channel__", channel}}));
    }
    for (std::uint32_t channel = first; channel < first + kBatch; ++channel) {
      const Json info = value_of(*phone, channel);
      ASSERT_TRUE(info.is_object()) << "terminal " << channel;
      ids.push_back(info["id"].get<std::uint32_t>());
    }
  }
  phone->call(1000, "pty_spawn", spawn_args({{"__channel__", 1000}}));
  EXPECT_EQ(error_of(*phone, 1000), i18n::tr("native.error.channelLimit"));
  EXPECT_EQ(bridge.terminals->list().size(), kMaxChannels);

  // A terminal already registered may attach again at the limit.
  phone->call(1001, "pty_attach", {{"onOutput", {{"__channel__", 1}}}, {"id", ids[0]}});
  EXPECT_EQ(value_of(*phone, 1001)["id"], ids[0]);

  phone->call(1002, "pty_kill", {{"id", ids[5]}});
  EXPECT_EQ(value_of(*phone, 1002), Json(nullptr));
  phone->call(1003, "pty_spawn", spawn_args({{"__channel__", 1000}}));
  EXPECT_TRUE(value_of(*phone, 1003).is_object());
  EXPECT_EQ(registry_size(bridge), kMaxChannels);
}

}  // namespace
}  // namespace quenda::bridge::testing
