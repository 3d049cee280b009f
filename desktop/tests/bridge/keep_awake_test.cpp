// The keep-awake thread over a private session bus. The login manager is a stand-in on that bus
// (logind cannot run here); the GNOME session manager and PowerManagement are absent, so their
// calls fail for real.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/keep_awake.h"
#include "bridge/stand_in_logind.h"
#include "lib/stderr_capture.h"

namespace quenda::bridge {
namespace {

using namespace std::chrono_literals;
using testing::StandInLogind;

// The system bus is the private session bus too, where the stand-in lives.
class KeepAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(session, nullptr) << "run under a private session bus";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
  }
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(KeepAwake, inhibitors_follow_sessions_setting_and_stop) {
  using namespace keep_awake;
  struct Step {
    KeepAwakeNotice notice;
    bool active;
  };
  struct Case {
    const char* name;
    bool enabled;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"second_close_of_a_device_releases", true,
       {{SessionOpened{"a"}, true}, {SessionOpened{"a"}, true}, {SessionClosed{"a"}, true}, {SessionClosed{"a"}, false}}},
      {"close_of_a_device_without_sessions_changes_nothing", true, {{SessionClosed{"x"}, false}}},
      {"revoked_device_loses_all_its_sessions", true,
       {{SessionOpened{"a"}, true}, {SessionOpened{"a"}, true}, {SessionOpened{"a"}, true}, {DeviceRevoked{"a"}, false}}},
      {"disabling_releases_and_enabling_takes_again", true,
       {{SessionOpened{"a"}, true}, {SetEnabled{false}, false}, {SetEnabled{false}, false}, {SetEnabled{true}, true}}},
      {"sessions_are_counted_while_disabled", false, {{SessionOpened{"a"}, false}, {SetEnabled{true}, true}}},
      {"forget_all_releases_and_a_new_session_takes_again", true,
       {{SessionOpened{"a"}, true}, {SessionOpened{"b"}, true}, {ForgetAll{}, false}, {SessionOpened{"a"}, true}}},
      {"nothing_is_taken_after_stop", true,
       {{SessionOpened{"a"}, true}, {Stop{}, false}, {SetEnabled{true}, false}, {SessionOpened{"b"}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInLogind logind;
    StderrCapture capture;
    std::size_t takes = 0, releases = 0;
    {
      KeepAwakeState state(c.enabled);
      bool was_active = false;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        apply_keep_awake_notice(state, c.steps[i].notice);
        EXPECT_EQ(state.active, c.steps[i].active) << "after step " << i;
        // Only the login manager answers here: it alone holds the computer awake.
        EXPECT_EQ(static_cast<bool>(state.logind_lock), state.active) << "after step " << i;
        EXPECT_TRUE(state.held.empty());
        takes += !was_active && state.active;
        releases += was_active && !state.active;
        was_active = state.active;
      }
      if (state.active) release_inhibitors(state);
    }
    const std::string log = capture.finish();
    EXPECT_EQ(count(log, "vigília ativa: celular conectado\n"), takes) << log;
    EXPECT_EQ(count(log, "vigília liberada\n"), releases) << log;
    EXPECT_EQ(count(log, "vigília indisponível"), 0u) << log;
    EXPECT_EQ(logind.calls().size(), takes);
    for (const auto& call : logind.calls()) {
      EXPECT_EQ(call, (StandInLogind::Call{"idle", "Quenda", "Quenda com celular conectado", "block"}));
    }
    for (int lock : logind.locks()) EXPECT_TRUE(eventually([lock] { return StandInLogind::released(lock); }));
  }
}

TEST_F(KeepAwake, every_inhibitor_failing_is_logged_and_tried_again_at_the_next_notice) {
  StderrCapture capture;
  KeepAwakeState state(true);
  apply_keep_awake_notice(state, keep_awake::SessionOpened{"a"});
  EXPECT_FALSE(state.active);
  apply_keep_awake_notice(state, keep_awake::SessionOpened{"b"});
  EXPECT_FALSE(state.active);
  const std::string log = capture.finish();
  EXPECT_EQ(count(log, "vigília indisponível: logind: "), 2u) << log;
  EXPECT_EQ(count(log, "; GNOME: "), 2u) << log;
  EXPECT_EQ(count(log, "; PowerManagement: "), 2u) << log;
}

TEST_F(KeepAwake, stop_confirms_only_after_the_lock_is_released_and_later_notices_are_dropped) {
  StandInLogind logind;
  auto ends = make_keep_awake_channel();
  KeepAwakeHandle handle{ends.sender};
  std::thread worker(keep_awake_worker, std::move(ends.receiver), false);
  send_keep_awake_notice(handle, keep_awake::SessionOpened{"phone"});
  send_keep_awake_notice(handle, keep_awake::SetEnabled{true});
  ASSERT_TRUE(eventually([&] { return logind.locks().size() == 1; }));
  EXPECT_TRUE(stop_keep_awake(handle, 20s));
  worker.join();
  EXPECT_TRUE(eventually([&] { return StandInLogind::released(logind.locks()[0]); }));
  // The thread has ended: a notice goes nowhere and nobody is told.
  EXPECT_FALSE(handle.sender->send(keep_awake::SetEnabled{true}));
  send_keep_awake_notice(handle, keep_awake::SessionOpened{"phone"});
  EXPECT_FALSE(stop_keep_awake(handle, 20s));
  EXPECT_EQ(logind.locks().size(), 1u);
}

TEST_F(KeepAwake, thread_ends_and_lets_go_when_every_sender_is_gone) {
  StandInLogind logind;
  auto ends = make_keep_awake_channel();
  std::thread worker(keep_awake_worker, std::move(ends.receiver), true);
  {
    const KeepAwakeSender sender = std::move(ends.sender);
    sender.send(keep_awake::SessionOpened{"phone"});
  }
  worker.join();
  ASSERT_EQ(logind.locks().size(), 1u);
  EXPECT_TRUE(eventually([&] { return StandInLogind::released(logind.locks()[0]); }));
}

TEST_F(KeepAwake, without_a_sending_end_notices_are_dropped) {
  const KeepAwakeHandle handle;
  send_keep_awake_notice(handle, keep_awake::SetEnabled{true});
  EXPECT_FALSE(stop_keep_awake(handle, 20s));
}

}  // namespace
}  // namespace quenda::bridge
