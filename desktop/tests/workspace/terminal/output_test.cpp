/*
 * Drives one terminal's output from the reader's side to its subscribers, with recording channels
 * in place of the page and a phone. Appended bytes go live to each subscriber and into a ring of
 * the latest output, which a later subscriber receives first, behind a JSON header. Bytes sent but
 * not acknowledged are counted per subscriber, and wait_for_room holds the pump thread while too
 * many are outstanding. A lagging phone is detached after a time, whereas the desktop holds the
 * pump until it catches up, is replaced, goes away or flow control is released.
 */
#include "workspace/terminal/output.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support.h"

namespace quenda::terminal {
namespace {

using testing::RecordingChannel;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A stream of `count` bytes that holds no escape byte, so nothing in it is blanked.
std::vector<std::uint8_t> plain_stream(std::size_t count) {
  std::vector<std::uint8_t> stream(count);
  // The letters repeat every 23 bytes, which divides neither the chunk size nor the ring size, so
  // a piece that is lost, doubled or shifted shows up in a comparison.
  for (std::size_t i = 0; i < count; ++i) stream[i] = static_cast<std::uint8_t>('a' + i % 23);
  return stream;
}

constexpr ViewOwner desktop = ViewOwner::desktop();
constexpr ViewOwner phone = ViewOwner::remote_connection(7);

TEST(OutputReplay, late_subscriber_gets_ring_then_live_bytes_without_gap_or_duplicate) {
  auto first = std::make_shared<RecordingChannel>();
  OutputState output(desktop, first);
  std::vector<std::uint8_t> stream = plain_stream(300'000);
  // 300,000 bytes make 18 full chunks of 16,384 and a last one of 5,088, which is why the size is
  // capped at what remains.
  for (std::size_t at = 0; at < stream.size(); at += 16'384) {
    std::size_t n = std::min<std::size_t>(16'384, stream.size() - at);
    output.append_bytes(std::span(stream).subspan(at, n));
  }
  auto late = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(output.subscribe(phone, late));
  std::vector<std::uint8_t> tail = plain_stream(5'000);
  output.append_bytes(tail);

  std::vector<testing::Message> got = late->messages();
  // The order is fixed: the header, the ring as one binary message, then live output.
  ASSERT_EQ(got.size(), 3u);
  // The offset is the stream position of the first byte still held: 300,000 - 262,144 = 37,856.
  EXPECT_EQ(std::get<host::Json>(got[0]).dump(),
            R"({"length":262144,"offset":37856,"type":"replay"})");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(got[1]),
            std::vector<std::uint8_t>(stream.end() - 262'144, stream.end()));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(got[2]), tail);
  EXPECT_EQ(first->byte_count(), 305'000u);
}

TEST(OutputReplay, subscription_before_output_replays_nothing) {
  OutputState output(desktop, std::make_shared<RecordingChannel>());
  auto late = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(output.subscribe(phone, late));
  std::vector<testing::Message> got = late->messages();
  // With an empty ring only the header is sent, and no empty binary message follows it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<host::Json>(got[0]).dump(), R"({"length":0,"offset":0,"type":"replay"})");
}

TEST(OutputReplay, resubscribing_replaces_the_old_channel_silently) {
  auto old_channel = std::make_shared<RecordingChannel>();
  OutputState output(desktop, old_channel);
  auto new_channel = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(output.subscribe(desktop, new_channel));
  output.append_bytes(bytes_of("after"));
  // The replaced channel gets no note that it was detached, unlike a phone dropped for lagging.
  EXPECT_TRUE(old_channel->messages().empty());
  EXPECT_EQ(new_channel->bytes(), "after");
}

TEST(OutputReplay, ended_stream_refuses_subscriptions) {
  OutputState output(desktop, std::make_shared<RecordingChannel>());
  output.close();
  // Closing refuses newcomers but keeps those already subscribed, as the last check shows.
  EXPECT_FALSE(output.subscribe(phone, std::make_shared<RecordingChannel>()));
  EXPECT_FALSE(output.is_subscriber(phone));
  EXPECT_TRUE(output.is_subscriber(desktop));
}

TEST(OutputReplay, failed_send_drops_only_that_subscriber) {
  auto page = std::make_shared<RecordingChannel>();
  OutputState output(desktop, page);
  auto gone = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(output.subscribe(phone, gone));
  // The loss is noticed at the next append, whose failed send removes the phone. The page gets
  // both texts in full.
  gone->go_away();
  output.append_bytes(bytes_of("one"));
  EXPECT_FALSE(output.is_subscriber(phone));
  output.append_bytes(bytes_of("two"));
  EXPECT_EQ(page->bytes(), "onetwo");
}

// A query replayed from the ring would make the page's terminal answer it again, and the program
// would receive that answer as unexpected input. Each byte of a query is therefore replaced by a
// zero byte, which keeps lengths and stream offsets unchanged, while live subscribers get the
// query as it was sent.
TEST(OutputQueries, blanked_in_the_ring_never_in_the_live_stream) {
  const std::string queries[] = {"\x1b[6n",       "\x1b[?6n",          "\x1b[c",
                                 "\x1b[0c",       "\x1b[>c",           "\x1b[>0c",
                                 "\x1b]10;?\x07", "\x1b]10;?\x1b\\",   "\x1b]11;?\x07",
                                 "\x1b]11;?\x1b\\"};
  for (const std::string& query : queries) {
    SCOPED_TRACE(testing::show_key(query.substr(1), {}));
    // Whole, and cut after each of its bytes across two appends.
    for (std::size_t cut = 0; cut < query.size(); ++cut) {
      auto page = std::make_shared<RecordingChannel>();
      OutputState output(desktop, page);
      // With cut 2, "\x1b[6n" arrives as "a\x1b[" and then "6n\x1b[1mz". The first part is already
      // in the ring when the query is recognised, so it has to be blanked afterwards. The closing
      // "\x1b[1m" is no query and must survive.
      std::string first = "a" + query.substr(0, cut);
      std::string second = query.substr(cut) + "\x1b[1mz";
      output.append_bytes(bytes_of(first));
      if (!second.empty()) output.append_bytes(bytes_of(second));
      EXPECT_EQ(page->bytes(), first + second);
      std::string expected = "a" + std::string(query.size(), '\0') + "\x1b[1mz";
      std::vector<std::uint8_t> ring = output.ring_snapshot();
      EXPECT_EQ(std::string(ring.begin(), ring.end()), expected) << "cut " << cut;
    }
  }
}

TEST(OutputFlow, lagging_phone_is_detached_after_3s_while_desktop_flows) {
  auto page = std::make_shared<RecordingChannel>();
  OutputState output(desktop, page);
  auto slow_phone = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(output.subscribe(phone, slow_phone));
  std::vector<std::uint8_t> chunk = plain_stream(600'000);
  output.append_bytes(chunk);
  // The desktop is fully caught up, so the phone alone is behind and the wait below ends by
  // detaching it.
  output.acknowledge(desktop, 600'000);

  output.wait_for_room();  // returns once the phone has lagged for 3 s

  EXPECT_FALSE(output.is_subscriber(phone));
  std::vector<host::Json> notes = slow_phone->json_messages();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().dump(), R"({"type":"detached","reason":"lagged"})");
  // Taken after the detachment, so the next append shows that nothing more reaches the phone while
  // the page still gets its 4 bytes.
  std::uint64_t phone_bytes = slow_phone->byte_count();
  output.append_bytes(bytes_of("more"));
  EXPECT_EQ(slow_phone->byte_count(), phone_bytes);
  EXPECT_EQ(page->byte_count(), 600'004u);
}

TEST(OutputFlow, unacknowledged_desktop_holds_the_pump_until_acknowledged) {
  struct Case {
    const char* what;
    std::function<void(OutputState&, const std::shared_ptr<RecordingChannel>&)> unblock;
  };
  // The first case leaves exactly 131,072 of the 600,000 bytes unacknowledged. Re-attaching lets
  // the pump go on although the replay to the new channel counts as unacknowledged, and a page
  // that goes away has to wake the pump by itself, since no append follows to notice it.
  const Case cases[] = {
      {"acknowledgement down to the wake point",
       [](OutputState& output, const auto&) { output.acknowledge(desktop, 600'000 - 131'072); }},
      {"flow control released", [](OutputState& output, const auto&) { output.release_flow_control(); }},
      {"page re-attached", [](OutputState& output, const auto&) {
         output.subscribe(desktop, std::make_shared<RecordingChannel>());
       }},
      {"page gone", [](OutputState&, const std::shared_ptr<RecordingChannel>& page) { page->go_away(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = std::make_shared<RecordingChannel>();
    OutputState output(desktop, page);
    output.append_bytes(plain_stream(600'000));
    std::atomic<bool> through{false};
    std::thread pump([&] {
      output.wait_for_room();
      through = true;
    });
    // Gives the pump thread time to reach its wait. If unblocking failed to wake it, the join
    // below would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(through.load());
    c.unblock(output, page);
    pump.join();
    EXPECT_TRUE(through.load());
  }
}

// The window's channel carries the page's acknowledgements itself, past the window's main loop.
TEST(OutputFlow, acknowledgements_over_a_replaced_channel_count_for_its_successor) {
  auto first = std::make_shared<RecordingChannel>();
  auto output = OutputState::create(desktop, first);
  output->append_bytes(plain_stream(600'000));
  first->acknowledge(100'000);
  EXPECT_EQ(output->unacknowledged(desktop), 500'000u);
  auto second = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(output->subscribe(desktop, second));
  const std::uint64_t replayed = kRingBytes;
  // The successor starts with just the replayed ring outstanding, not with the 500,000 bytes its
  // predecessor still owed, because the replay is all it has been sent.
  EXPECT_EQ(output->unacknowledged(desktop), replayed);
  // An acknowledgement can still arrive from a channel already replaced. Counting it would credit
  // the new page with bytes it has not handled.
  first->acknowledge(200'000);
  EXPECT_EQ(output->unacknowledged(desktop), replayed) << "the old channel's acknowledgement counted";
  second->acknowledge(200'000);
  EXPECT_EQ(output->unacknowledged(desktop), replayed - 200'000);
}

TEST(OutputFlow, pump_stall_is_recorded_with_where_it_went_on) {
  auto page = std::make_shared<RecordingChannel>();
  auto output = OutputState::create(desktop, page);
  // One byte over the limit is enough to stall the pump.
  output->append_bytes(plain_stream(kUnackedLimit + 1));
  std::thread pump([&] { output->wait_for_room(); });
  while (!output->flow_record().waiting) std::this_thread::yield();
  // Acknowledgements add up, and this one leaves kAckWakePoint + 1 bytes outstanding, one too many
  // to wake. The single byte after it reaches the wake point exactly, which is the figure the
  // record keeps in resumed_with.
  page->acknowledge(kUnackedLimit + 1 - kAckWakePoint - 1);
  EXPECT_TRUE(output->flow_record().waiting) << "the pump went on above the wake point";
  page->acknowledge(1);
  pump.join();
  const auto record = output->flow_record();
  EXPECT_EQ(record.stalls, 1u);
  EXPECT_FALSE(record.waiting);
  EXPECT_EQ(record.resumed_with, kAckWakePoint);
}

TEST(OutputFlow, acknowledging_more_than_sent_or_as_a_stranger_is_harmless) {
  auto page = std::make_shared<RecordingChannel>();
  OutputState output(desktop, page);
  output.append_bytes(plain_stream(600'000));
  output.acknowledge(phone, 600'000);  // not a subscriber: nothing changes
  // Far more than the 600,000 bytes outstanding. A plain unsigned subtraction would wrap round to
  // a huge count, and the wait below would not return.
  output.acknowledge(desktop, UINT64_MAX);
  output.wait_for_room();  // would wait if the count had gone wrong
  output.append_bytes(plain_stream(10));
  EXPECT_EQ(page->byte_count(), 600'010u);
}

}  // namespace
}  // namespace quenda::terminal
