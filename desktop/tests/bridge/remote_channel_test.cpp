// Output channels into a phone: channel references, the frames a message becomes, and what a
// refused frame does to the channel and its message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/remote_channel.h"

namespace quenda::bridge {
namespace {

using Json = nlohmann::json;

// A session without a socket: frames sent on the channel wait in its queue until a test takes
// them. The session must be declared before the channel, because members are initialised in that
// order and the channel is made from it.
struct Fixture {
  std::shared_ptr<BridgeSession> session = std::make_shared<BridgeSession>(3, std::nullopt, [] {});
  host::ChannelRef channel = create_remote_channel(session, 7);

  // Taking the frames empties the queue, so each call returns only what was queued since the one
  // before.
  std::vector<OutgoingFrame> frames() {
    std::vector<OutgoingFrame> taken;
    while (auto frame = session->take_frame()) taken.push_back(std::move(*frame));
    return taken;
  }
};

std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // The pattern repeats every 251 bytes, which does not divide the frame size, so a piece taken
  // from the wrong frame boundary would not match.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

TEST(RemoteChannelRef, names_a_channel_by_an_object_of_one_key_or_an_array_of_one_number) {
  // The accepted numbers run from 0 to 4294967295. 7.0 and 7e0 equal seven but are parsed as
  // floating-point values, and so they are refused.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
      {R"({"__channel__":7})", 7},
      {"[7]", 7},
      {R"({"__channel__":4294967295})", 4294967295u},
      {R"({"__channel__":0})", 0},
      {R"({"__channel__":4294967296})", std::nullopt},
      {R"({"__channel__":-1})", std::nullopt},
      {R"({"__channel__":7.0})", std::nullopt},
      {R"({"__channel__":7e0})", std::nullopt},
      {R"({"__channel__":"7"})", std::nullopt},
      {R"({"__channel__":7,"x":1})", std::nullopt},
      {R"({"channel":7})", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"[7,8]", std::nullopt},
      {"7", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_channel_ref(Json::parse(text)), expected) << text;
}

TEST(RemoteChannel, bytes_go_in_frames_of_the_channel_number_and_at_most_1048512_bytes) {
  Fixture f;
  // Sending nothing succeeds and queues no frame, not even one with a bare channel number.
  EXPECT_TRUE(f.channel->send_bytes(bytes_of(0)));
  EXPECT_TRUE(f.frames().empty());

  const auto whole = bytes_of(kMaxChannelPayload);
  ASSERT_TRUE(f.channel->send_bytes(whole));
  auto frames = f.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].binary);
  EXPECT_EQ(frames[0].payload.size(), 1'048'516u);
  // The length is given because the text begins with zero bytes; without it the string would end
  // up empty.
  EXPECT_EQ(frames[0].payload.substr(0, 4), std::string("\0\0\0\x07", 4));
  EXPECT_EQ(frames[0].payload.substr(4), std::string(whole.begin(), whole.end()));

  const auto more = bytes_of(kMaxChannelPayload + 1);
  ASSERT_TRUE(f.channel->send_bytes(more));
  frames = f.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload.size(), 1'048'516u);
  // One byte over the limit makes a second frame, which repeats the channel number and carries
  // that last byte: five bytes in all.
  EXPECT_EQ(frames[1].payload, std::string("\0\0\0\x07", 4) + static_cast<char>(more.back()));

  auto high = create_remote_channel(f.session, 0x01020304);
  ASSERT_TRUE(high->send_bytes(bytes_of(1)));
  // The channel number goes out with its highest byte first. The final zero is the payload, the
  // single byte of bytes_of(1).
  EXPECT_EQ(f.frames().at(0).payload, std::string("\x01\x02\x03\x04\x00", 5));
  EXPECT_TRUE(f.session->take_lagging().empty());
}

TEST(RemoteChannel, a_json_message_is_one_text_frame_with_the_message_unchanged) {
  Fixture f;
  ASSERT_TRUE(f.channel->send_json(host::Json{{"type", "exit"}, {"code", 0}, {"signal", nullptr}}));
  const auto frames = f.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].binary);
  EXPECT_EQ(frames[0].payload, R"({"type":"channel","channel":7,"message":{"type":"exit","code":0,"signal":null}})");
}

TEST(RemoteChannel, a_message_too_large_for_a_frame_is_never_queued_and_lags_the_channel) {
  Fixture f;
  // The text alone already has the largest allowed size, so its quotes and the envelope around it
  // take the message over.
  EXPECT_FALSE(f.channel->send_json(host::Json(std::string(kMaxMessageBytes, 'x'))));
  EXPECT_TRUE(f.frames().empty());
  EXPECT_EQ(f.session->take_lagging(), std::vector<std::uint32_t>{7});
  // Only the channel falls behind; the session stays open for the others.
  EXPECT_FALSE(f.session->closed());
}

TEST(RemoteChannel, a_full_queue_keeps_the_frames_already_queued_and_drops_the_rest) {
  Fixture f;
  // Fills every place in the queue but one.
  for (std::size_t i = 0; i + 1 < kQueueFrames; ++i) ASSERT_EQ(f.session->offer({false, "x"}), BridgeSession::Offer::queued);
  // This needs three frames: two full ones and one for the last 10 bytes. The first takes the free
  // place, the second is refused and the third is dropped with it, so the send fails although part
  // of it was queued.
  EXPECT_FALSE(f.channel->send_bytes(bytes_of(2 * kMaxChannelPayload + 10)));
  // The channel is listed once, however many of its frames were lost.
  EXPECT_EQ(f.session->take_lagging(), std::vector<std::uint32_t>{7});
  auto frames = f.frames();
  ASSERT_EQ(frames.size(), kQueueFrames);
  EXPECT_EQ(frames.back().payload.size(), 4 + kMaxChannelPayload);

  // The next message finds room again: a dropped channel is the terminal side's to forget.
  EXPECT_TRUE(f.channel->send_bytes(bytes_of(3)));
  EXPECT_EQ(f.frames().size(), 1u);
}

// A failed send normally marks its channel as lagging. After a close there is nobody left to tell,
// so both kinds of send fail and leave neither a frame nor a lag entry.
TEST(RemoteChannel, a_closed_session_fails_every_send_without_a_lag_entry) {
  Fixture f;
  f.session->close();
  EXPECT_TRUE(f.channel->closed());
  EXPECT_FALSE(f.channel->send_bytes(bytes_of(5)));
  EXPECT_FALSE(f.channel->send_json(host::Json{{"type", "replay"}}));
  EXPECT_TRUE(f.session->take_lagging().empty());
  EXPECT_TRUE(f.frames().empty());
}

}  // namespace
}  // namespace quenda::bridge
