/*
 * Runs a real shell and checks whose size its terminal takes: the desktop's, or that of a phone
 * holding the view. The tests claim, renew, resize and release through the manager, then compare
 * the view it reports with what `stty size` prints inside the shell, so the bookkeeping and the
 * terminal itself must agree. Views published on the way are collected by the harness, where lease
 * ids and revisions show what each step changed. The expiry test replaces the clock with one moved
 * by hand.
 */
#include "workspace/terminal/manager.h"

#include <gtest/gtest.h>

#include "support.h"

namespace quenda::terminal {
namespace {

using testing::eventually;
using testing::Harness;
using testing::ManualClock;
using testing::RecordingChannel;
using namespace std::chrono_literals;

constexpr ViewOwner desktop = ViewOwner::desktop();
// The 9 is the connection number that release_remote_views() is called with below; 10 there stands
// for a different connection.
constexpr ViewOwner phone = ViewOwner::remote_connection(9);

// A shell that answers every line typed into it with that line and its terminal size.
class SizedShell {
 public:
  explicit SizedShell(Harness& harness)
      : harness_(harness),
        info_(harness.start("while read line; do echo \"$line:$(stty size)\"; done", page_, 80, 24)) {}

  std::uint32_t id() const { return info_.id; }
  // "rows cols" as the shell sees it now.
  std::string size() {
    // A fresh marker per call keeps an earlier answer from being taken for this one. The colon in
    // the prefix matters too: the terminal may echo the typed "m1", but only the shell's answer
    // contains "m1:".
    std::string marker = "m" + std::to_string(++asked_);
    EXPECT_TRUE(harness_.manager().write_input(id(), marker + "\n", false).ok());
    std::string prefix = marker + ":";
    // Waits for the line end as well as the prefix, since output can arrive in pieces and a size
    // cut short would still look like a size.
    EXPECT_TRUE(page_->wait_until([&](const RecordingChannel& c) {
      std::string out = c.bytes();
      std::size_t at = out.rfind(prefix);
      return at != std::string::npos && out.find("\r\n", at) != std::string::npos;
    }));
    std::string out = page_->bytes();
    std::size_t at = out.rfind(prefix) + prefix.size();
    // With "m1\r\nm1:30 100\r\n" received, the prefix is found at 4, the answer starts at 7 and
    // its line ends at 13, which leaves "30 100".
    return out.substr(at, out.find("\r\n", at) - at);
  }

 private:
  Harness& harness_;
  // Must stay declared above info_: members are initialised in declaration order, and the
  // initialiser of info_ already hands this channel to the shell.
  std::shared_ptr<RecordingChannel> page_ = std::make_shared<RecordingChannel>();
  TerminalInfo info_;
  int asked_ = 0;
};

TEST(ViewLease, phone_claim_renew_release_moves_the_terminal_size) {
  Harness harness;
  SizedShell shell(harness);
  TerminalManager& manager = harness.manager();
  ASSERT_TRUE(manager.attach(shell.id(), phone, std::make_shared<RecordingChannel>()).ok());

  Outcome<TerminalView> desk = manager.claim_view(shell.id(), desktop, 100, 30);
  ASSERT_TRUE(desk.ok());
  // Comparing the whole text pins the field names and their order along with the values. A claim
  // by the desktop takes a new lease too, here 2.
  EXPECT_EQ(view_json(desk.value()).dump(),
            R"({"id":1,"cols":100,"rows":30,"owner":"local","leaseId":2,"revision":2})");
  EXPECT_EQ(shell.size(), "30 100");

  Outcome<TerminalView> claimed = manager.claim_view(shell.id(), phone, 60, 20);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(shell.size(), "20 60");
  Outcome<TerminalView> renewed =
      manager.renew_view(shell.id(), phone, claimed.value().lease_id, 61, 21);
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(renewed.value().lease_id, claimed.value().lease_id);
  EXPECT_EQ(shell.size(), "21 61");

  // The desktop's own resize while the phone holds the view waits for the view to come back.
  ASSERT_TRUE(manager.resize(shell.id(), 90, 25).ok());
  EXPECT_EQ(shell.size(), "21 61");

  Outcome<TerminalView> released = manager.release_view(shell.id(), phone, renewed.value().lease_id);
  ASSERT_TRUE(released.ok());
  // Giving the view back starts a new lease, so the id the phone still holds no longer matches the
  // current one.
  EXPECT_EQ(released.value().lease_id, renewed.value().lease_id + 1);
  EXPECT_FALSE(released.value().remote);
  // The size restored is the 90x25 asked for during the phone's lease, not the 100x30 of the
  // desktop's earlier claim.
  EXPECT_EQ(shell.size(), "25 90");

  std::vector<TerminalView> views = harness.views();
  // Desktop claim, phone claim, renew and release publish one view each. The resize made under the
  // phone's lease publishes none, or there would be five.
  ASSERT_EQ(views.size(), 4u);
  for (std::size_t i = 1; i < views.size(); ++i) {
    EXPECT_EQ(views[i].revision, views[i - 1].revision + 1);
  }
  EXPECT_EQ(manager.list()[0].view.revision, views.back().revision);
}

TEST(ViewLease, desktop_claim_takes_the_view_and_the_phone_renew_fails) {
  Harness harness;
  SizedShell shell(harness);
  TerminalManager& manager = harness.manager();
  ASSERT_TRUE(manager.attach(shell.id(), phone, std::make_shared<RecordingChannel>()).ok());
  Outcome<TerminalView> claimed = manager.claim_view(shell.id(), phone, 60, 20);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(manager.list()[0].view.remote, true);
  EXPECT_EQ(info_json(manager.list()[0])["view"]["owner"], "remote");
  // The desktop needs no release from the phone first. The refused renew below asks for 60x20, and
  // the final size check shows that it left the terminal alone.
  ASSERT_TRUE(manager.claim_view(shell.id(), desktop, 70, 22).ok());
  EXPECT_EQ(manager.renew_view(shell.id(), phone, claimed.value().lease_id, 60, 20).error(),
            "native.error.controlExpired");
  EXPECT_EQ(shell.size(), "22 70");
}

TEST(ViewLease, silent_phone_lease_expires_45s_after_its_last_renew) {
  // Declared before the harness so that it is destroyed after it: the harness's time source refers
  // to this clock.
  ManualClock clock;
  Harness harness([&clock] { return clock.now(); });
  harness.manager().start_view_expiry();
  SizedShell shell(harness);
  TerminalManager& manager = harness.manager();
  ASSERT_TRUE(manager.claim_view(shell.id(), desktop, 100, 30).ok());
  ASSERT_TRUE(manager.attach(shell.id(), phone, std::make_shared<RecordingChannel>()).ok());
  Outcome<TerminalView> claimed = manager.claim_view(shell.id(), phone, 60, 20);
  ASSERT_TRUE(claimed.ok());

  clock.advance(30s);
  ASSERT_TRUE(manager.renew_view(shell.id(), phone, claimed.value().lease_id, 60, 20).ok());
  clock.advance(44s);  // 74 s after the claim, 44 s after the renew: still the phone's
  // Only real time passes here. The manual clock stays at 44 s, so the sleep gives the expiry
  // thread its chance without ageing the lease.
  std::this_thread::sleep_for(600ms);  // more than two passes of the expiry thread
  EXPECT_TRUE(manager.list()[0].view.remote);
  EXPECT_EQ(shell.size(), "20 60");

  std::size_t before = harness.views().size();
  // Reaches exactly 45 s since the renew, so the limit itself already counts as expired.
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return harness.views().size() > before; }));
  TerminalView returned = harness.views().back();
  EXPECT_FALSE(returned.remote);
  EXPECT_EQ(returned.lease_id, claimed.value().lease_id + 1);
  EXPECT_EQ(shell.size(), "30 100");
  EXPECT_EQ(manager.renew_view(shell.id(), phone, claimed.value().lease_id, 60, 20).error(),
            "native.error.controlExpired");

  // With no remote view left the expiry rests; the phone's next claim wakes it again.
  Outcome<TerminalView> again = manager.claim_view(shell.id(), phone, 50, 18);
  ASSERT_TRUE(again.ok());
  // Counted again after the claim, which publishes a view of its own; with the older count the
  // wait could end before the expiry happened.
  before = harness.views().size();
  clock.advance(46s);
  ASSERT_TRUE(eventually([&] { return harness.views().size() > before; }));
  EXPECT_FALSE(harness.views().back().remote);
  EXPECT_EQ(shell.size(), "30 100");
}

TEST(ViewLease, phone_that_unsubscribes_gives_the_view_back) {
  Harness harness;
  SizedShell shell(harness);
  TerminalManager& manager = harness.manager();
  ASSERT_TRUE(manager.claim_view(shell.id(), desktop, 100, 30).ok());
  ASSERT_TRUE(manager.attach(shell.id(), phone, std::make_shared<RecordingChannel>()).ok());
  ASSERT_TRUE(manager.claim_view(shell.id(), phone, 60, 20).ok());
  // Another connection's end changes nothing here.
  manager.release_remote_views(10);
  EXPECT_TRUE(manager.list()[0].view.remote);
  // Still subscribed: nothing to give back yet.
  manager.release_remote_views(9);
  EXPECT_TRUE(manager.list()[0].view.remote);

  Outcome<TerminalManager::Found> found = manager.find(shell.id());
  ASSERT_TRUE(found.ok());
  // The call that changed nothing a moment ago now returns the view, because the subscription was
  // what kept it with the phone.
  found.value().output->unsubscribe(phone);
  manager.release_remote_views(9);
  EXPECT_FALSE(manager.list()[0].view.remote);
  EXPECT_EQ(shell.size(), "30 100");
}

TEST(ViewLease, desktop_resize_clamps_and_skips_unchanged_sizes) {
  Harness harness;
  SizedShell shell(harness);
  TerminalManager& manager = harness.manager();
  // Columns are cut to 500 and rows raised to 1, which stty prints as "1 500". The later resize to
  // 500x1 therefore matches the size in force and counts as unchanged.
  ASSERT_TRUE(manager.resize(shell.id(), 1000, 0).ok());
  EXPECT_EQ(shell.size(), "1 500");
  std::vector<TerminalView> views = harness.views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].lease_id, 1u) << "a resize keeps the lease";
  ASSERT_TRUE(manager.resize(shell.id(), 500, 1).ok());
  EXPECT_EQ(harness.views().size(), 1u) << "same size: nothing emitted";
  EXPECT_EQ(manager.list()[0].view.revision, views[0].revision);
}

TEST(ViewLease, started_by_a_phone_the_view_is_still_the_desktops) {
  Harness harness;
  harness.prefs.shell = "/bin/sh";
  // With exec, sleep takes the shell's place, so no child is left behind when the terminal is
  // killed.
  harness.prefs.args = {"-c", "exec sleep 30"};
  auto phone_channel = std::make_shared<RecordingChannel>();
  Outcome<TerminalInfo> started = harness.manager().spawn("", 50, 10, "", phone, phone_channel);
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(started.value().view.remote);
  // Its only consumer is the phone, which can therefore claim it.
  Outcome<TerminalView> claimed = harness.manager().claim_view(started.value().id, phone, 60, 20);
  ASSERT_TRUE(claimed.ok());
  // With no desktop size remembered, the release keeps the current size.
  Outcome<TerminalView> released =
      harness.manager().release_view(started.value().id, phone, claimed.value().lease_id);
  ASSERT_TRUE(released.ok());
  // The phone's last size stays, not the 50x10 the terminal was started with.
  EXPECT_EQ(released.value().cols, 60);
  EXPECT_EQ(released.value().rows, 20);
  harness.manager().kill(started.value().id);
  ASSERT_TRUE(harness.wait_for_exit(started.value().id));
}

}  // namespace
}  // namespace quenda::terminal
