// The notch state at start, and the two notch threads that end when the run flag is cleared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "notch/feed/feed.h"
#include "notch/refresh.h"
#include "notch/state.h"

namespace quenda::notch {
namespace {

using namespace std::chrono_literals;

TEST(NotchState, copies_share_usage_and_run_flag_and_the_threads_end_when_it_is_cleared) {
  StoredUsage stored;
  stored.backoff["claude"] = 42;
  NotchState state = make_notch_state({}, "/home", "/data", std::move(stored));
  EXPECT_FALSE(state.run->running());
  ASSERT_TRUE(state.run->start());
  EXPECT_FALSE(state.run->start()) << "only the first start may start the threads";

  const NotchState copy = state;
  EXPECT_EQ(copy.usage, state.usage);
  EXPECT_EQ(copy.feed, state.feed);
  EXPECT_EQ(copy.usage->value.backoff.at("claude"), 42u);

  std::thread feed(notch_sessions_loop, copy);
  std::thread poll(usage_poll_loop, copy);
  EXPECT_TRUE(state.run->stop());
  // Both see the cleared flag through their own copies and end without waiting out their period.
  feed.join();
  poll.join();
  EXPECT_FALSE(copy.run->running());
  EXPECT_FALSE(state.run->stop());
}

}  // namespace
}  // namespace quenda::notch
