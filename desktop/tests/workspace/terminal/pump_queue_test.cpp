/*
 * Checks a bounded queue that carries output bytes and one exit status from sender threads to a
 * pump taking batches. The tests push a known byte pattern on one side and compare what comes out
 * on the other, so a lost, repeated or reordered byte shows as a mismatch. The second constructor
 * argument is the number of senders that must report done before the queue counts as ended.
 */
#include "workspace/terminal/pump_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace quenda::terminal {
namespace {

constexpr auto kForever = PumpQueue::Clock::time_point::max();

// `from` continues an earlier sequence: numbered(10, 200'000) starts at 200'000 % 251 = 204,
// exactly where the first 200'000 bytes left off.
std::vector<std::uint8_t> numbered(std::size_t count, std::size_t from = 0) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
  return bytes;
}

TEST(PumpQueue, exit_is_held_behind_the_output_pushed_before_it) {
  PumpQueue queue(1'048'576, 2);
  std::vector<std::uint8_t> before = numbered(200'000);
  std::vector<std::uint8_t> after = numbered(10, before.size());
  ASSERT_TRUE(queue.push_output(before));
  queue.push_exit(ExitStatus{ChildExit{3, std::nullopt}});
  ASSERT_TRUE(queue.push_output(after));

  std::vector<std::uint8_t> taken;
  while (taken.size() < before.size()) {
    // Asked before each batch, because the exit may only come out once all 200'000 earlier bytes
    // are taken.
    EXPECT_FALSE(queue.take_exit()) << "the exit overtook output after " << taken.size() << " bytes";
    std::vector<std::uint8_t> batch;
    ASSERT_GT(queue.take_output(batch, 65'536), 0u);
    EXPECT_LE(batch.size(), 65'536u);
    taken.insert(taken.end(), batch.begin(), batch.end());
  }
  std::optional<ExitStatus> exit = queue.take_exit();
  ASSERT_TRUE(exit && exit->exit);
  EXPECT_EQ(exit->exit->code, 3u);
  std::vector<std::uint8_t> batch;
  queue.take_output(batch, 65'536);
  taken.insert(taken.end(), batch.begin(), batch.end());
  before.insert(before.end(), after.begin(), after.end());
  EXPECT_EQ(taken, before);
}

TEST(PumpQueue, full_queue_holds_the_reader_and_loses_nothing) {
  PumpQueue queue(1'000, 1);
  std::vector<std::uint8_t> sent = numbered(50'000);
  std::thread reader([&] {
    // Pieces that do not divide the ring, so every copy wraps somewhere else.
    for (std::size_t at = 0; at < sent.size(); at += 777) {
      // The ring holds 1'000 of the 50'000 bytes, so pushes must wait for the loop below. The last
      // piece is 50'000 - 64 * 777 = 272 bytes.
      ASSERT_TRUE(queue.push_output(std::span(sent).subspan(at, std::min<std::size_t>(777, sent.size() - at))));
    }
    queue.sender_done();
  });
  std::vector<std::uint8_t> got;
  while (!queue.ended()) {
    queue.wait(1, kForever);
    std::vector<std::uint8_t> batch;
    queue.take_output(batch, 600);
    EXPECT_LE(batch.size(), 600u);
    got.insert(got.end(), batch.begin(), batch.end());
  }
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST(PumpQueue, gone_pump_releases_a_waiting_reader) {
  PumpQueue queue(100, 2);
  bool pushed = true;
  // 1'000 bytes cannot fit in 100 and nobody takes any, so only receiver_done can end this push.
  std::thread reader([&] { pushed = queue.push_output(numbered(1'000)); });
  // Whether the reader is already waiting or not yet there, it must come back with a failure.
  queue.receiver_done();
  reader.join();
  EXPECT_FALSE(pushed);
  queue.push_exit(ExitStatus{});
  EXPECT_FALSE(queue.take_exit());
}

TEST(PumpQueue, waiting_pump_hears_the_end_of_every_sender) {
  PumpQueue queue(100, 2);
  std::thread senders([&] {
    queue.sender_done();
    queue.sender_done();
  });
  queue.wait(1, kForever);
  senders.join();
  EXPECT_TRUE(queue.ended());
}

}  // namespace
}  // namespace quenda::terminal
