// The keep-awake thread over private buses: the login manager's stand-in on a bus of the test's own
// that plays the system bus, the GNOME session manager's and PowerManagement's stand-ins on the
// private session bus. Where a test starts no stand-in for a service, its calls fail for real.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/keep_awake.h"
#include "bridge/stand_in_inhibitors.h"
#include "lib/stderr_capture.h"
#include "support/private_bus.h"

namespace quenda::bridge {
namespace {

using namespace std::chrono_literals;
using testing::StandInCookieInhibitor;
using testing::StandInLogind;

// One system bus for the whole program, started once.
class KeepAwake : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, so code under test that looks up the system bus finds
  // the private one from the start.
  static void SetUpTestSuite() {
    system_bus = new testing::PrivateBus();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete system_bus;
    system_bus = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body. SessionBusAddress also depends on
  // this check, since it builds a std::string from the same variable, which must not be null.
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under a private session bus";
  }

  static testing::PrivateBus* system_bus;
};

testing::PrivateBus* KeepAwake::system_bus = nullptr;

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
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

// Drives the state directly, without a thread, and checks it after each notice. Sessions are
// counted per device: after a opens twice, one close leaves a count of 1 and the inhibitor stays;
// the second close reaches 0 and releases it. Counting goes on while the setting is off, which is
// why enabling it later takes the inhibitor without a new session.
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
    StandInLogind logind(system_bus->address());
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
        // Only changes of active are counted. The steps true, false, false, true of the disabling
        // case give two takes and one release, so a second SetEnabled{false} must not log another
        // release.
        takes += !was_active && state.active;
        releases += was_active && !state.active;
        was_active = state.active;
      }
      // Lets go of what a case ending active still holds. This release is not added to releases,
      // so the log check below also requires that release_inhibitors itself does not write the
      // "vigília liberada" line; that line comes from handling a notice.
      if (state.active) release_inhibitors(state);
    }
    const std::string log = capture.finish();
    EXPECT_EQ(count(log, "vigília ativa: celular conectado\n"), takes) << log;
    EXPECT_EQ(count(log, "vigília liberada\n"), releases) << log;
    EXPECT_EQ(count(log, "vigília indisponível"), 0u) << log;
    // One request per take: a further session while the lock is held must not ask the login
    // manager again.
    EXPECT_EQ(logind.calls().size(), takes);
    for (const auto& call : logind.calls()) {
      // The outer parentheses keep the macro from splitting the braced list at its commas.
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
  StandInLogind logind(system_bus->address());
  auto ends = make_keep_awake_channel();
  // This copies the sender, so ends keeps one alive as well; the worker therefore ends because of
  // the stop, not because its senders are gone.
  KeepAwakeHandle handle{ends.sender};
  // Starts disabled: the session is counted first and the lock is taken only when SetEnabled{true}
  // arrives.
  std::thread worker(keep_awake_worker, std::move(ends.receiver), false);
  send_keep_awake_notice(handle, keep_awake::SessionOpened{"phone"});
  send_keep_awake_notice(handle, keep_awake::SetEnabled{true});
  ASSERT_TRUE(eventually([&] { return logind.locks().size() == 1; }));
  // True means the worker confirmed within the limit. After the join nobody can confirm, so the
  // second stop below returns false.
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
  StandInLogind logind(system_bus->address());
  auto ends = make_keep_awake_channel();
  std::thread worker(keep_awake_worker, std::move(ends.receiver), true);
  {
    // Moved, not copied, so that the last sender goes at the end of this block. A copy would leave
    // ends.sender alive until the end of the test and the join would never return.
    const KeepAwakeSender sender = std::move(ends.sender);
    sender.send(keep_awake::SessionOpened{"phone"});
  }
  worker.join();
  // Needs no polling: the notice was queued before the sender went, and the joined worker must
  // have handled it before ending.
  ASSERT_EQ(logind.locks().size(), 1u);
  EXPECT_TRUE(eventually([&] { return StandInLogind::released(logind.locks()[0]); }));
}

// A default handle has no sender and no worker behind it, so sending must be harmless and stop has
// nobody to confirm it.
TEST_F(KeepAwake, without_a_sending_end_notices_are_dropped) {
  const KeepAwakeHandle handle;
  send_keep_awake_notice(handle, keep_awake::SetEnabled{true});
  EXPECT_FALSE(stop_keep_awake(handle, 20s));
}

TEST_F(KeepAwake, all_three_inhibitors_are_taken_and_each_release_gets_its_own_cookie) {
  StandInLogind logind(system_bus->address());
  StandInCookieInhibitor gnome(StandInCookieInhibitor::Kind::gnome, 11);
  StandInCookieInhibitor power(StandInCookieInhibitor::Kind::power_management, 71);
  StderrCapture capture;
  KeepAwakeState state(true);
  apply_keep_awake_notice(state, keep_awake::SessionOpened{"a"});
  ASSERT_TRUE(state.active);
  EXPECT_TRUE(state.logind_lock);
  ASSERT_EQ(state.held.size(), 2u);
  // The two services spell the method differently, and D-Bus member names are case-sensitive, so
  // each held entry carries its own release_method. The order of held, GNOME before
  // PowerManagement, is part of what is checked.
  EXPECT_EQ(state.held[0].release_method, "Uninhibit");
  EXPECT_EQ(state.held[1].release_method, "UnInhibit");
  // The stand-ins' interfaces hold the signatures, so these are (susu) and (ss).
  EXPECT_EQ(gnome.inhibits(),
            std::vector<std::string>{"('br.com.halvert.quenda', 0, 'Quenda com celular conectado', 4)"});
  EXPECT_EQ(power.inhibits(), std::vector<std::string>{"('Quenda', 'Quenda com celular conectado')"});

  apply_keep_awake_notice(state, keep_awake::SessionClosed{"a"});
  EXPECT_FALSE(state.active);
  EXPECT_TRUE(state.held.empty());
  EXPECT_EQ(gnome.released(), std::vector<std::uint32_t>{11});
  EXPECT_EQ(power.released(), std::vector<std::uint32_t>{71});
  EXPECT_TRUE(eventually([&] { return StandInLogind::released(logind.locks()[0]); }));

  apply_keep_awake_notice(state, keep_awake::SessionOpened{"b"});
  apply_keep_awake_notice(state, keep_awake::ForgetAll{});
  EXPECT_EQ(gnome.released(), (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ(power.released(), (std::vector<std::uint32_t>{71, 72}));
  ASSERT_EQ(logind.locks().size(), 2u);
  EXPECT_TRUE(eventually([&] { return StandInLogind::released(logind.locks()[1]); }));
  const std::string log = capture.finish();
  EXPECT_EQ(count(log, "vigília ativa: celular conectado\n"), 2u) << log;
  EXPECT_EQ(count(log, "vigília liberada\n"), 2u) << log;
  EXPECT_EQ(count(log, "vigília indisponível"), 0u) << log;
}

// The session bus's address for as long as the object lives.
class SessionBusAddress {
 public:
  // The old value is copied into saved_ before the body overwrites the variable; keeping the
  // pointer from getenv would not do, since setenv may invalidate it.
  explicit SessionBusAddress(const char* address) : saved_(std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
  }
  ~SessionBusAddress() { ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// First nothing can be reached: the failure text names logind and then the session bus once, in
// place of separate entries for the two services that live on it. Then a login manager is present,
// and its lock alone counts as success, so inhibit_sleep returns nothing.
TEST_F(KeepAwake, without_a_session_bus_only_the_login_manager_is_asked) {
  {
    SessionBusAddress nowhere("unix:path=/nonexistent/quenda-session-bus");
    KeepAwakeState state(true);
    const std::optional<std::string> failure = inhibit_sleep(state);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("logind: ")) << *failure;
    EXPECT_NE(failure->find("; sessão D-Bus: "), std::string::npos) << *failure;
    EXPECT_EQ(failure->find("GNOME"), std::string::npos) << *failure;
    EXPECT_EQ(failure->find("PowerManagement"), std::string::npos) << *failure;
  }
  StandInLogind logind(system_bus->address());
  SessionBusAddress nowhere("unix:path=/nonexistent/quenda-session-bus");
  KeepAwakeState state(true);
  EXPECT_EQ(inhibit_sleep(state), std::nullopt);
  EXPECT_TRUE(state.logind_lock);
  EXPECT_TRUE(state.held.empty());
  release_inhibitors(state);
  EXPECT_TRUE(eventually([&] { return StandInLogind::released(logind.locks()[0]); }));
}

TEST_F(KeepAwake, a_service_that_hangs_holds_the_thread_five_seconds_and_the_exit_two) {
  StandInLogind logind(system_bus->address());
  StandInCookieInhibitor gnome(StandInCookieInhibitor::Kind::gnome, 1, /*hang=*/true);
  StandInCookieInhibitor power(StandInCookieInhibitor::Kind::power_management, 41);
  auto ends = make_keep_awake_channel();
  KeepAwakeHandle handle{ends.sender};
  // Taken before the thread starts, so held spans the whole blocked call and the lower bound of 5
  // s cannot be missed by a late start of the clock.
  const auto sent = std::chrono::steady_clock::now();
  std::thread worker(keep_awake_worker, std::move(ends.receiver), true);
  send_keep_awake_notice(handle, keep_awake::SessionOpened{"phone"});
  // Waits until the hanging call has arrived; otherwise the stop could be sent before the worker
  // is blocked and the timing below would prove nothing.
  ASSERT_TRUE(eventually([&] { return gnome.inhibits().size() == 1; }));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_keep_awake(handle, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
  worker.join();
  // Bounded by the call's own limit, well short of the bus's default of 25 s.
  const auto held = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(held, 5s);
  EXPECT_LT(held, 20s);
  // PowerManagement was still asked after GNOME gave nothing, and everything taken was let go.
  EXPECT_EQ(power.released(), power.handed_out());
  EXPECT_EQ(power.handed_out().size(), 1u);
  ASSERT_EQ(logind.locks().size(), 1u);
  EXPECT_TRUE(eventually([&] { return StandInLogind::released(logind.locks()[0]); }));
}

}  // namespace
}  // namespace quenda::bridge
