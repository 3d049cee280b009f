// Hole punching on the direct socket, against plain UDP sockets as the far side: probes answered
// with their nonce, look-alike packets handed on, answer order, rounds and usable targets.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "transport/direct/udp_peer.h"

namespace quenda::tunnel::testing {
namespace {

// Plays the far side of hole punching by hand over loopback UDP. Some tests send crafted packets
// to the desktop's port and read the answer; others start `punch()` as a future and answer its
// probes from `UdpPeer` sockets while it is pending, then take the report with `get()`. In
// `punch_bytes`, 1 makes a probe and 2 its reply, and the nonce fills the last 16 of 25 bytes.
const std::string some_nonce = "0123456789abcdef";

sockaddr_storage desktop_address(const DirectDesktop& desktop) {
  return phone::loopback(desktop.port);
}

// The packets the packet handler was given.
struct Handled {
  // Guards `packets`, which the handler fills while the test thread polls `count()`.
  std::mutex mutex;
  std::vector<std::string> packets;
  // The handler keeps a bare `this`, so this object has to outlive its installation.
  void install(direct::Endpoint& endpoint) {
    endpoint.handle_packets([this](std::span<const std::uint8_t> bytes, const transport::Address&) {
      std::lock_guard lock(mutex);
      packets.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
  }
  // Takes the lock itself, so a caller already holding `mutex` would deadlock.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return packets.size();
  }
};

// Runs on the desktop's pool, leaving the test thread free to answer. `get()` rethrows what the
// coroutine threw.
std::future<transport::PunchReport> punch(DirectDesktop& desktop,
                                          std::vector<transport::Address> targets) {
  return boost::asio::co_spawn(desktop.pool.executor(), desktop.endpoint->punch(std::move(targets)),
                               boost::asio::use_future);
}

TEST(DirectPunch, probe_is_answered_with_its_nonce_while_no_punch_runs) {
  DirectDesktop desktop;
  UdpPeer stranger;
  stranger.send_to(punch_bytes(1, some_nonce), desktop_address(desktop));
  auto reply = stranger.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, punch_bytes(2, some_nonce));
  // The answer has to leave from the probed port, or a NAT on the way would not let it through.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&reply->from)->sin_port), desktop.port);
  // A reply nobody waits for changes nothing.
  stranger.send_to(punch_bytes(2, some_nonce), desktop_address(desktop));
  EXPECT_TRUE(stranger.drain(200ms).empty());
}

TEST(DirectPunch, look_alike_packets_reach_the_packet_handler_and_probes_do_not) {
  DirectDesktop desktop;
  Handled handled;
  handled.install(*desktop.endpoint);
  UdpPeer stranger;
  std::string probe = punch_bytes(1, some_nonce);
  // In turn: one byte short, one byte long, right length but kind 3, and 20 bytes of another
  // shape. The explicit length 4 keeps the literal's leading zero byte.
  std::vector<std::string> look_alikes = {probe.substr(0, 24), probe + "x",
                                          punch_bytes(3, some_nonce),
                                          std::string("\x00\x01\x00\x00", 4) + std::string(16, 'q')};
  for (const auto& packet : look_alikes) stranger.send_to(packet, desktop_address(desktop));
  stranger.send_to(probe, desktop_address(desktop));
  auto reply = stranger.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, punch_bytes(2, some_nonce));
  // The reply and the handler calls are not ordered to each other, so wait for the count before
  // comparing.
  ASSERT_TRUE(eventually([&] { return handled.count() == look_alikes.size(); }));
  std::lock_guard lock(handled.mutex);
  EXPECT_EQ(handled.packets, look_alikes);

  // Removing the handler drops them.
  desktop.endpoint->handle_packets({});
}

TEST(DirectPunch, targets_answering_second_first_are_acknowledged_in_answer_order) {
  DirectDesktop desktop;
  UdpPeer first;
  UdpPeer second;
  auto report = punch(desktop, {first.address(), second.address()});
  auto probe_first = first.receive();
  auto probe_second = second.receive();
  ASSERT_TRUE(probe_first && probe_second);
  ASSERT_EQ(probe_first->bytes.size(), 25u);
  EXPECT_NE(probe_first->bytes.substr(9), probe_second->bytes.substr(9)) << "one nonce each";
  // Answered in reverse of the target list, so a report in list order would fail.
  second.send_to(punch_bytes(2, probe_second->bytes.substr(9)), probe_second->from);
  first.send_to(punch_bytes(2, probe_first->bytes.substr(9)), probe_first->from);
  auto done = report.get();
  // One probe per target: a second round would have raised this.
  EXPECT_EQ(done.sent, 2);
  EXPECT_EQ(done.acknowledged,
            (std::vector<transport::Address>{second.address(), first.address()}));
  EXPECT_TRUE(first.drain(300ms).empty()) << "no further round once both answered";
  // The 300 ms above covered this socket too, so only its queue is read.
  EXPECT_TRUE(second.drain(0ms).empty());
}

TEST(DirectPunch, silent_targets_get_ten_probes_each_for_about_two_seconds) {
  DirectDesktop desktop;
  UdpPeer first;
  UdpPeer second;
  auto started = std::chrono::steady_clock::now();
  auto done = punch(desktop, {first.address(), second.address()}).get();
  // Bounded from below only, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1800ms);
  EXPECT_EQ(done.sent, 20);
  EXPECT_TRUE(done.acknowledged.empty());
  for (auto* peer : {&first, &second}) {
    // Nothing was read during the punch, so all ten probes are still queued here. Equal bytes mean
    // that a target's nonce stays the same from round to round.
    auto probes = peer->drain(100ms);
    ASSERT_EQ(probes.size(), 10u);
    for (const auto& probe : probes) EXPECT_EQ(probe.bytes, probes.front().bytes);
  }
}

TEST(DirectPunch, one_target_written_in_both_forms_is_probed_once) {
  DirectDesktop desktop;
  UdpPeer target;
  // The mapped form comes first, yet the report must hold the plain one.
  auto report = punch(desktop, {target.address("::ffff:127.0.0.1"), target.address()});
  auto probe = target.receive();
  ASSERT_TRUE(probe);
  target.send_to(punch_bytes(2, probe->bytes.substr(9)), probe->from);
  auto done = report.get();
  EXPECT_EQ(done.sent, 1);
  EXPECT_EQ(done.acknowledged, (std::vector<transport::Address>{target.address()}));
  EXPECT_TRUE(target.drain(200ms).empty());
}

TEST(DirectPunch, no_usable_target_is_refused_without_sending_and_a_closed_endpoint_refuses) {
  DirectDesktop desktop;
  UdpPeer target;
  auto expect_refused = [&](std::vector<transport::Address> targets, transport::Errc code) {
    try {
      punch(desktop, std::move(targets)).get();
      ADD_FAILURE() << "punched";
    } catch (const transport::Error& error) {
      EXPECT_TRUE(error.is(make_error_code(code)));
    }
  };
  expect_refused({target.address("0.0.0.0"), target.address("::"),
                  {boost::asio::ip::make_address("127.0.0.1"), 0}},
                 transport::Errc::no_candidate);
  // Linux delivers datagrams for the wildcard address to the host itself, so a probe sent there
  // would show up here.
  EXPECT_TRUE(target.drain(200ms).empty());
  desktop.run(desktop.endpoint->close());
  // A usable target, so only the closed endpoint can be the cause. The fixture's destructor closes
  // the endpoint again.
  expect_refused({target.address()}, transport::Errc::closed);
}

TEST(DirectPunch, punch_whose_context_ends_returns_what_it_got) {
  DirectDesktop desktop;
  UdpPeer silent;
  // The pool has two threads and a cancellation signal is not thread-safe, so the coroutine and
  // `emit` share a strand.
  auto strand = boost::asio::make_strand(desktop.pool.executor());
  boost::asio::cancellation_signal stop;
  auto report = boost::asio::co_spawn(
      strand, desktop.endpoint->punch({silent.address()}),
      boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  // Waiting for a probe puts the cancellation in mid-punch, with at least one sent.
  ASSERT_TRUE(silent.receive());
  boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  auto done = report.get();
  EXPECT_GE(done.sent, 1);
  // A full run sends a silent target ten, so fewer shows it stopped early.
  EXPECT_LT(done.sent, 10);
  EXPECT_TRUE(done.acknowledged.empty());
}

}  // namespace
}  // namespace quenda::tunnel::testing
