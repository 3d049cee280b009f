// The page's link and its document ring without a web view: the test reads the real shared memory
// the way the page extension does and answers on the real return socket, so order, bounds, turns
// between channels, the seals and what a replaced page refuses are seen as the web process sees
// them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/page_link.h"
#include "host/page_ring.h"

namespace {

using namespace host;
namespace wire = host::page_port;

// The web process's side of one ring.
class ExtensionSide {
 public:
  struct Record {
    wire::RecordKind kind;
    std::uint32_t channel;
    bool last;
    std::string payload;
  };

  // A shared mapping shows what the program writes later. It has to ask for read access alone,
  // since the ring refuses a new writable mapping.
  explicit ExtensionSide(const PageRing& ring)
      : map_(static_cast<const std::uint8_t*>(mmap(nullptr, wire::kRingSize, PROT_READ, MAP_SHARED, ring.memory_fd(), 0))) {}
  ~ExtensionSide() { munmap(const_cast<std::uint8_t*>(map_), wire::kRingSize); }

  // Every record written and not read yet, in ring order; wraps are skipped.
  std::vector<Record> take() {
    std::vector<Record> records;
    // The count is loaded with acquire order, so the reads of the records below cannot be moved
    // ahead of it.
    const std::uint64_t written =
        __atomic_load_n(reinterpret_cast<const std::uint64_t*>(map_ + wire::kWrittenOffset), __ATOMIC_ACQUIRE);
    const std::uint8_t* data = map_ + wire::kRingHeader;
    // Both counts run on and are never wrapped; only the position is taken modulo the capacity.
    // Equal counts mean that nothing is left to read.
    while (read < written) {
      const std::size_t at = read % wire::kRingCapacity;
      const std::size_t to_end = wire::kRingCapacity - at;
      wire::RecordHeader header{};
      // A header is copied just when it fits before the end of the ring. A shorter tail has no
      // room even for a wrap record, so it is skipped in the same way as a wrap.
      if (to_end >= sizeof header) std::memcpy(&header, data + at, sizeof header);
      if (to_end < sizeof header || header.kind == wire::RecordKind::Wrap) {
        // Adding the whole tail brings the count to a multiple of the capacity, so the next record
        // is looked for at offset 0.
        read += to_end;
        continue;
      }
      records.push_back({header.kind, header.channel, header.last == 1,
                         std::string(reinterpret_cast<const char*>(data + at + sizeof header), header.size)});
      // Records start at multiples of 8, so the step is header plus payload, rounded up: 21 bytes
      // move the count by 24, and 24 bytes by 24 too.
      read += (sizeof header + header.size + 7) / 8 * 8;
    }
    return records;
  }

  // Kept between calls of take, so each call gives the records written since the one before.
  // Fixture::read_back reports it to the link, which is how room in the ring is freed.
  std::uint64_t read = 0;

 private:
  const std::uint8_t* map_;
};

struct Fixture {
  std::shared_ptr<PageLink> link = std::make_shared<PageLink>();
  std::shared_ptr<PageRing> ring = std::make_shared<PageRing>();
  ExtensionSide extension{*ring};

  Fixture() { link->attach(ring); }

  // Tells the link the ring is read up to where the extension got.
  bool read_back() { return tell({wire::ReturnKind::Read, 0, extension.read}); }
  // The ring's address tells the link which document speaks. False means that the ring is no
  // longer the current one and its reader should stop.
  bool tell(wire::ReturnRecord record) { return link->returned(ring.get(), std::span(&record, 1)); }
};

std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // With seed 1 the bytes run 1, 32, 63. The step is odd, so all 256 values come before the
  // pattern repeats, and messages made from different seeds differ at each position.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

// Reassembles what each channel got, message by message, from records read so far.
struct Reassembly {
  std::map<std::uint32_t, std::vector<std::string>> messages;  // channel -> byte messages, whole
  std::map<std::uint32_t, std::string> partial;
  std::vector<std::string> items;  // whole JSON items, in order
  // One buffer serves the JSON items of all channels and the events, so this works only while no
  // part of another item comes between the parts of one.
  std::string item;
  std::size_t largest_payload = 0;

  void add(const std::vector<ExtensionSide::Record>& records) {
    for (const auto& record : records) {
      largest_payload = std::max(largest_payload, record.payload.size());
      if (record.kind == wire::RecordKind::Bytes) {
        partial[record.channel] += record.payload;
        // The exchange takes the finished message and empties the buffer for the next. A message
        // of no bytes must still come as a record marked last, and then counts as an empty string.
        if (record.last) messages[record.channel].push_back(std::exchange(partial[record.channel], {}));
      } else {
        item += record.payload;
        if (record.last) items.push_back(std::exchange(item, {}));
      }
    }
  }
};

TEST(PageRing, web_process_can_only_read_the_ring_and_cannot_resize_or_reseal_it) {
  PageRing ring;
  EXPECT_EQ(mmap(nullptr, wire::kRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring.memory_fd(), 0), MAP_FAILED);
  // EPERM shows that a seal on the memory refused the mapping; a descriptor opened without write
  // access would give EACCES.
  EXPECT_EQ(errno, EPERM);
  // Touching a mapping past the end of a shrunk file raises SIGBUS, so the size has to stay fixed
  // while both sides have it mapped.
  EXPECT_NE(ftruncate(ring.memory_fd(), 4096), 0) << "the ring could be shrunk under the program's writes";
  EXPECT_NE(ftruncate(ring.memory_fd(), static_cast<off_t>(2 * wire::kRingSize)), 0);
  EXPECT_NE(fcntl(ring.memory_fd(), F_ADD_SEALS, F_SEAL_WRITE), 0) << "the seals could be changed";
  void* readable = mmap(nullptr, wire::kRingSize, PROT_READ, MAP_SHARED, ring.memory_fd(), 0);
  ASSERT_NE(readable, MAP_FAILED);
  munmap(readable, wire::kRingSize);
}

// A call's part as the extension sends it: its record, then its text.
std::string call_packet(std::uint64_t number, bool last, std::string_view text) {
  // For a call the record's channel field carries the mark of the last part, and its value the
  // number of the call.
  const wire::ReturnRecord record{wire::ReturnKind::Call, last ? 1u : 0u, number};
  return std::string(reinterpret_cast<const char*>(&record), sizeof record) + std::string(text);
}

TEST(PageRing, return_socket_takes_whole_records_and_call_parts_and_ends_with_its_peer) {
  PageRing ring;
  const wire::ReturnRecord sent[2] = {{wire::ReturnKind::Read, 0, 48}, {wire::ReturnKind::Acknowledged, 7, 4096}};
  const char torn[5] = {1, 2, 3, 4, 5};
  const std::string part = call_packet(3, true, std::string(wire::kMaxCallPart, 'x'));
  const std::string too_long = call_packet(4, true, std::string(wire::kMaxCallPart + 1, 'y'));
  // All four packets wait in the socket before the first receive, so that one call has to pass
  // over both bad packets by itself to reach the two records.
  ASSERT_EQ(send(ring.peer_fd(), torn, sizeof torn, 0), 5);
  ASSERT_EQ(send(ring.peer_fd(), too_long.data(), too_long.size(), 0), static_cast<ssize_t>(too_long.size()));
  ASSERT_EQ(send(ring.peer_fd(), sent, sizeof sent, 0), static_cast<ssize_t>(sizeof sent));
  ASSERT_EQ(send(ring.peer_fd(), part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  // The torn packet and the call part longer than a part may be are skipped, the whole ones read.
  PageRing::Packet got = ring.receive();
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[1].channel, 7u);
  EXPECT_EQ(got.records[1].value, 4096u);
  got = ring.receive();
  ASSERT_NE(got.call, nullptr);
  EXPECT_EQ(got.call->value, 3u);
  EXPECT_EQ(got.text, std::string(wire::kMaxCallPart, 'x'));
  ring.close_peer();
  EXPECT_TRUE(ring.receive().ended()) << "the web process's end closed, and the socket did not end";

  PageRing waiting;
  // Whichever comes first, the wait or the shutdown, receive has to end; if it did not, the join
  // below would hang.
  std::thread reader([&] { EXPECT_TRUE(waiting.receive().ended()); });
  waiting.shutdown();
  reader.join();
}

TEST(PageLink, messages_keep_their_order_per_channel_in_parts_of_at_most_64k) {
  Fixture f;
  auto a = f.link->channel(1);
  auto b = f.link->channel(2);
  // The sizes sit on both sides of a full part. With parts of 65536 bytes, 65537 needs two and
  // 200000 needs four: three full ones and one of 3392 bytes.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 200'000};
  std::map<std::uint32_t, std::vector<std::string>> expected;
  std::uint8_t seed = 0;
  for (std::size_t size : sizes) {
    for (auto& channel : {a, b}) {
      const auto bytes = bytes_of(size, seed++);
      ASSERT_TRUE(channel->send_bytes(bytes));
      expected[channel->id()].emplace_back(bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(a->send_json({{"after", size}}));
  }
  f.link->send_event("test://done", {{"n", 1}});
  Reassembly got;
  // Room frees as the extension reads, and what waited follows.
  for (int pass = 0; pass < 10 && got.items.size() < 7; ++pass) {
    // Six channel items and the event make seven. The bound on the passes turns a stalled link
    // into failed comparisons below instead of an endless loop.
    got.add(f.extension.take());
    ASSERT_TRUE(f.read_back());
  }
  EXPECT_EQ(got.messages, expected);
  EXPECT_LE(got.largest_payload, PageLink::kMaxBatch);
  // The event has a queue of its own, so only the channel's items keep an order among themselves.
  std::vector<std::string> expected_items;
  for (std::size_t size : sizes) expected_items.push_back(R"(["j",1,{"after":)" + std::to_string(size) + "}]");
  const std::string event = R"(["e","test://done",{"n":1},1])";
  auto channel_items = got.items;
  // This drops all copies of the event, so a doubled or missing one shows only in the count of the
  // uncut list, which has to be 6 + 1.
  std::erase(channel_items, event);
  EXPECT_EQ(channel_items, expected_items);
  EXPECT_EQ(got.items.size(), expected_items.size() + 1) << "the event did not come once";
  EXPECT_EQ(f.link->queued_bytes(), 0u);
}

TEST(PageLink, a_flood_on_one_channel_lets_another_through_at_its_next_turn) {
  Fixture f;
  auto flood = f.link->channel(1);
  auto typing = f.link->channel(2);
  const auto piece = bytes_of(64 * 1024, 1);
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(flood->send_bytes(piece));  // three rings' worth
  ASSERT_TRUE(typing->send_bytes(bytes_of(3, 9)));
  const auto first = f.extension.take();
  ASSERT_FALSE(first.empty());
  for (const auto& record : first) EXPECT_EQ(record.channel, 1u) << "the ring had room for the echo at once";
  // At most one of the three rings' worth has left the queue, so about two remain; the 64 KiB is
  // slack.
  EXPECT_GT(f.link->queued_bytes(), 2 * wire::kRingCapacity - 64 * 1024);
  ASSERT_TRUE(f.read_back());
  const auto next = f.extension.take();
  ASSERT_GE(next.size(), 2u);
  // The room freed by the read is given out by turns: one more piece of the flood, then the three
  // bytes of the other channel, ahead of the rest of the flood.
  EXPECT_EQ(next[0].channel, 1u);
  EXPECT_EQ(next[1].channel, 2u) << "the echo waited behind the flood's whole queue";
  EXPECT_EQ(next[1].payload.size(), 3u);
}

TEST(PageLink, what_is_sent_before_the_ring_comes_waits_for_it) {
  // No Fixture here, since it attaches a ring as it is built. Nothing but attach is called before
  // the take, so attach itself has to write out what waited.
  auto link = std::make_shared<PageLink>();
  auto channel = link->channel(5);
  ASSERT_TRUE(channel->send_json({{"type", "replay"}}));
  link->send_event("test://early", nullptr);
  EXPECT_GT(link->queued_bytes(), 0u);
  auto ring = std::make_shared<PageRing>();
  ExtensionSide extension(*ring);
  link->attach(ring);
  Reassembly got;
  got.add(extension.take());
  EXPECT_EQ(got.items, (std::vector<std::string>{R"(["j",5,{"type":"replay"}])", R"(["e","test://early",null,1])"}));
}

TEST(PageLink, what_the_web_process_tells_back_reaches_the_channel_or_closes_it) {
  struct Case {
    const char* what;
    std::vector<wire::ReturnRecord> told;
    bool channel_closed;
    bool other_closed;
    // The sum over the case's reports: 4096 + 10 gives 4106. A report for channel 9 must not reach
    // channel 3, so there the sum stays 0.
    std::uint64_t acknowledged;
  };
  const std::vector<Case> cases = {
      {"acknowledgement", {{wire::ReturnKind::Acknowledged, 3, 4096}, {wire::ReturnKind::Acknowledged, 3, 10}}, false, false, 4106},
      {"acknowledgement of a channel it never had", {{wire::ReturnKind::Acknowledged, 9, 4096}}, false, false, 0},
      {"unknown channel", {{wire::ReturnKind::Unknown, 3, 0}}, true, false, 0},
      {"no receiver", {{wire::ReturnKind::NoReceiver, 0, 0}}, true, true, 0},
      {"read beyond what was written", {{wire::ReturnKind::Read, 0, 1u << 30}}, false, false, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto channel = f.link->channel(3);
    auto other = f.link->channel(4);
    std::uint64_t acknowledged = 0;
    channel->on_acknowledged([&](std::uint64_t bytes) { acknowledged += bytes; });
    ASSERT_TRUE(channel->send_bytes(bytes_of(100, 0)));
    const std::size_t queued = f.link->queued_bytes();
    f.link->returned(f.ring.get(), c.told);
    EXPECT_EQ(channel->closed(), c.channel_closed) << c.what;
    EXPECT_EQ(other->closed(), c.other_closed) << c.what;
    EXPECT_EQ(acknowledged, c.acknowledged) << c.what;
    // Where all channels close, the queue is left out of the check. In the other cases the
    // reports, a read count of 1 << 30 among them, must not change it.
    if (!c.other_closed) {
      EXPECT_EQ(f.link->queued_bytes(), queued) << c.what;
    }
  }
}

TEST(PageLink, a_replaced_page_refuses_sends_and_its_old_ring_is_no_longer_heard) {
  Fixture f;
  auto channel = f.link->channel(1);
  std::uint64_t acknowledged = 0;
  channel->on_acknowledged([&](std::uint64_t bytes) { acknowledged += bytes; });
  ASSERT_TRUE(channel->send_bytes(bytes_of(10, 0)));
  f.link->page_replaced();
  EXPECT_TRUE(channel->closed());
  EXPECT_FALSE(channel->send_json({{"late", true}}));
  EXPECT_FALSE(f.tell({wire::ReturnKind::Acknowledged, 1, 10})) << "the old ring's reader was not told to stop";
  EXPECT_EQ(acknowledged, 0u);
  EXPECT_TRUE(f.ring->receive().ended()) << "the old ring's socket still waits for its document";

  // The new document's ring starts empty: nothing of the old one is in it.
  auto ring = std::make_shared<PageRing>();
  ExtensionSide extension(*ring);
  f.link->attach(ring);
  auto fresh = f.link->channel(1);
  // The id is the same, but the object must be a new one. The old channel is still held here, so
  // the two cannot share an address by chance.
  EXPECT_NE(fresh, channel);
  ASSERT_TRUE(fresh->send_json({{"new", true}}));
  Reassembly seen;
  seen.add(extension.take());
  EXPECT_EQ(seen.items, std::vector<std::string>{R"(["j",1,{"new":true}])"});
}

TEST(PageLink, a_call_is_answered_into_the_document_that_made_it_and_no_other) {
  Fixture f;
  std::vector<std::string> calls;
  std::function<void(const std::string&)> answer_first;
  f.link->on_call([&](std::string text, std::function<void(const std::string&)> answer) {
    calls.push_back(text);
    // The first call's answer function is kept and the second call is answered at once, so the
    // answers come in another order than the calls. The number in each answer tells which call it
    // is for.
    if (!answer_first) answer_first = std::move(answer);
    else answer("{\"ok\":true,\"value\":2}");
  });
  ASSERT_TRUE(f.link->called(f.ring.get(), 1, "first"));
  ASSERT_TRUE(f.link->called(f.ring.get(), 2, "second"));
  Reassembly seen;
  seen.add(f.extension.take());
  EXPECT_EQ(seen.items, std::vector<std::string>{R"(["r",2,{"ok":true,"value":2}])"});

  // The first call's answer comes after its page was replaced: the new document never sees it,
  // and the old ring hands over no more calls.
  f.link->page_replaced();
  auto ring = std::make_shared<PageRing>();
  ExtensionSide extension(*ring);
  f.link->attach(ring);
  // The kept function can still be called, but it belongs to the replaced document: what it is
  // given must not turn up in the new ring, which has to stay empty.
  answer_first("{\"ok\":true,\"value\":1}");
  EXPECT_FALSE(f.link->called(f.ring.get(), 3, "late"));
  EXPECT_TRUE(extension.take().empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(PageLink, the_end_of_the_current_ring_closes_every_channel_and_an_old_ring_ending_changes_nothing) {
  Fixture f;
  auto channel = f.link->channel(1);
  // Holding the old ring keeps its address from being reused, so the pointers given to ring_ended
  // stay distinct.
  auto old_ring = f.ring;
  auto ring = std::make_shared<PageRing>();
  f.link->attach(ring);
  f.link->ring_ended(old_ring.get());
  EXPECT_FALSE(channel->closed()) << "an earlier document's socket ending closed the current page's channels";
  f.link->ring_ended(ring.get());
  EXPECT_TRUE(channel->closed());
  EXPECT_FALSE(channel->send_bytes(bytes_of(1, 0)));
}

}  // namespace
