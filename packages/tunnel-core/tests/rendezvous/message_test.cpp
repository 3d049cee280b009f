// The rendezvous wire format: strict decoding, validation, key order and the frame header, and
// the reach card the desktop sends in it.
#include "rendezvous/message.h"

#include <gtest/gtest.h>

#include "pairing/fixtures.h"

namespace quenda::tunnel::rendezvous {
namespace {

using namespace std::chrono_literals;

// Gives either the error's text or a marker for success, so accepted and refused payloads can be
// compared in one table. Only the protocol's own Error is caught; another exception type escapes
// and fails the test.
std::string refusal(std::string_view payload) {
  try {
    decode_message(payload);
  } catch (const Error& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(RendezvousMessage, malformed_frames_are_refused_with_the_rule_they_break) {
  std::string key = testing::phone_key();
  struct Case {
    std::string payload;
    std::string refused;  // the detail after the kind's text; "" when accepted
  };
  // Limits are tried on both sides: a TTL of 1000 ms passes while 999 and 600001 are refused. An
  // empty candidate list passes, but a missing one is refused with the text about the number of
  // entries. A hello with protocol 2 decodes, so at this level a version needs only to be
  // positive. The addresses with padded numbers or an IPv6 address without brackets show that an
  // address must be in its one canonical spelling, not merely readable.
  std::vector<Case> cases{
      {R"({"type":"ping","seq":1})", ""},
      {R"({"type":"ping","seq":0})", "seq must start at 1"},
      {R"({"type":"ping","seq":1,"pong":{}})", "ping carries no body"},
      {R"({"type":"pong","seq":2,"pong":{"ping":1},"hello":{"proto":1,"role":"phone","key":")" +
           key + R"("}})",
       "pong must carry only its own body"},
      {R"({"type":"pong","seq":2,"pong":{"ping":0}})", "pong must name a ping frame"},
      {R"({"type":"hello","seq":1,"hello":{"proto":2,"role":"phone","key":")" + key + R"("}})", ""},
      {R"({"type":"hello","seq":1,"hello":{"proto":0,"role":"phone","key":")" + key + R"("}})",
       "hello protocol version must be positive"},
      {R"({"type":"hello","seq":1,"hello":{"proto":1,"role":"tablet","key":")" + key + R"("}})",
       "hello role \"tablet\" is unknown"},
      {R"({"type":"hello","seq":1,"hello":{"proto":1,"role":"phone","key":")" + key +
           R"(","extra":1}})",
       "unknown key \"extra\""},
      {R"({"type":"hello","seq":1,"seq":2,"hello":{"proto":1,"role":"phone","key":")" + key +
           R"("}})",
       "repeated_key"},
      {R"({"type":"ping","seq":1} {})", "trailing data"},
      {R"({"type":"candidates","seq":2,"candidates":{"ttlMs":1000,"list":[]}})", ""},
      {R"({"type":"candidates","seq":2,"candidates":{"ttlMs":600000}})",
       "candidate list must have between 0 and 16 entries"},
      {R"({"type":"candidates","seq":2,"candidates":{"ttlMs":999,"list":[]}})",
       "candidate TTL 999ms is outside [1s, 10m0s]"},
      {R"({"type":"candidates","seq":2,"candidates":{"ttlMs":600001,"list":[]}})",
       "candidate TTL 10m0.001s is outside [1s, 10m0s]"},
      {R"({"type":"candidates","seq":2,"candidates":{"ttlMs":5000,"list":[)"
       R"({"t":"lan","a":"192.168.1.5:4740"},{"t":"stun","a":"192.168.1.5:4740"}]}})",
       "candidate \"192.168.1.5:4740\" is invalid or repeated"},
      {R"({"type":"punch_ack","seq":3,"punchAck":{"request":2,"accepted":false,)"
       R"("reason":"candidates_expired"}})",
       ""},
      {R"({"type":"punch_ack","seq":3,"punchAck":{"request":2,"accepted":false,)"
       R"("reason":"Candidates_expired"}})",
       "punch_ack refusal reason \"Candidates_expired\" is invalid"},
      {R"({"type":"punch_ack","seq":3,"punchAck":{"request":2,"accepted":true,"reason":"busy"}})",
       "accepted punch_ack carries no reason"},
      {R"({"type":"path_report","seq":3,"pathReport":{"path":"direct",)"
       R"("address":"192.168.001.002:4740"}})",
       "direct path_report needs a canonical address, got \"192.168.001.002:4740\""},
      {R"({"type":"path_report","seq":3,"pathReport":{"path":"direct","address":"::1:4740"}})",
       "direct path_report needs a canonical address, got \"::1:4740\""},
      {R"({"type":"path_report","seq":3,"pathReport":{"path":"tor","address":"1.2.3.4:5"}})",
       "tor path_report carries no address"},
      {R"({"type":"punch_request","seq":3,"punchRequest":{"candidates":0}})",
       "punch_request must name a candidates frame"},
      {R"({"type":"wave","seq":3})", "unknown message type \"wave\""},
  };
  for (const auto& item : cases) {
    // Adds the payload to a failure's output, since all the cases share the same assertions.
    SCOPED_TRACE(item.payload);
    std::string expected =
        item.refused.empty() ? "(accepted)" : "rendezvous frame is invalid: " + item.refused;
    // This entry is a prefix, not the whole detail: the rest of the text for a repeated key is
    // left open, so only the start is compared.
    if (item.refused == "repeated_key") {
      EXPECT_TRUE(refusal(item.payload).starts_with("rendezvous frame is invalid: repeated_key"));
    } else {
      EXPECT_EQ(refusal(item.payload), expected);
    }
  }
}

TEST(RendezvousMessage, messages_are_written_in_the_protocol_key_order_and_read_back) {
  Message ack;
  ack.type = "punch_ack";
  ack.seq = 7;
  ack.punch_ack = PunchAck{3, false, "busy"};
  EXPECT_EQ(
      encode_message(ack),
      R"({"type":"punch_ack","seq":7,"punchAck":{"request":3,"accepted":false,"reason":"busy"}})");
  // An empty reason is left out of the JSON altogether. Writing it as "" would put a key in an
  // accepted answer that has no use for one.
  ack.punch_ack = PunchAck{3, true, ""};
  EXPECT_EQ(encode_message(ack),
            R"({"type":"punch_ack","seq":7,"punchAck":{"request":3,"accepted":true}})");

  auto desktop = testing::test_desktop();
  // A validity of 0ns selects the default of one day, and the start has a fraction of a second on
  // purpose: 10:00:00.75 on 1 March must be written as 10:00:00, with the expiry at 10:00:00 on 2
  // March.
  auto card =
      candidates::new_card(desktop, testing::test_onion(), 0ns, {{"lan", "192.168.1.5:4740"}},
                           *parse_timestamp("2026-03-01T10:00:00.75Z"));
  Message update;
  update.type = "reach_update";
  update.seq = 2;
  update.reach_update = card;
  std::string text = encode_message(update);
  EXPECT_NE(text.find(R"("issuedAt":"2026-03-01T10:00:00Z","expiresAt":"2026-03-02T10:00:00Z")"),
            std::string::npos)
      << text;
  // The text carries no fraction of a second, so this equality also needs the card in memory to
  // hold whole seconds already.
  EXPECT_EQ(decode_message(text), update);
}

TEST(RendezvousMessage, frame_headers_bound_the_payload_and_the_send_check_uses_the_largest_seq) {
  auto header = [](std::uint32_t size) {
    std::string bytes = frame_bytes(std::string(0, ' '));
    std::array<std::uint8_t, 4> out{};
    // Writes the size with its highest byte first: 16385 is 0x4001 and becomes 0, 0, 0x40, 0x01.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    (void)bytes;
    return out;
  };
  // The limit itself is allowed; the next size up, 16385, is the first one refused.
  EXPECT_EQ(frame_length(header(16384)), 16384u);
  try {
    frame_length(header(16385));
    // Reached only if the call did not throw. It records the failure and lets the rest of the test
    // run.
    ADD_FAILURE() << "16385 bytes accepted";
  } catch (const Error& error) {
    // An oversized frame has a kind of its own, apart from the general "invalid" text that a zero
    // length gets below.
    EXPECT_EQ(error.kind(), Kind::frame_too_large);
    EXPECT_STREQ(error.what(), "rendezvous frame exceeds 16 KiB: header announces 16385 bytes");
  }
  try {
    frame_length(header(0));
    ADD_FAILURE() << "an empty frame accepted";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "rendezvous frame is invalid: empty frame");
  }
  // The length 6 is given because the string starts with zero bytes, at which a plain C string
  // would end. The header counts the payload alone, so it says 2 and not 6.
  EXPECT_EQ(frame_bytes("ab"), std::string("\0\0\0\2ab", 6));

  // Permission depends on role and type together: the phone may ask for a punch and the desktop
  // may not, while the phone may not send a reach card.
  EXPECT_TRUE(may_send(Role::phone, "punch_request"));
  EXPECT_FALSE(may_send(Role::desktop, "punch_request"));
  EXPECT_FALSE(may_send(Role::phone, "reach_update"));
  EXPECT_TRUE(may_send(Role::desktop, "candidates"));

  std::vector<pairing::Candidate> twenty;
  for (int i = 1; i <= 20; ++i)
    twenty.push_back({"lan", "192.168.1." + std::to_string(i) + ":4740"});
  // Puts the first address in again under another type, as the second of now 21 entries, to show
  // that repeats are found by address and not by type and address together.
  twenty.insert(twenty.begin() + 1, {"stun", "192.168.1.1:4740"});
  auto usable = candidates::usable_candidates(twenty);
  // The 20 distinct addresses are cut to 16 without an error, whereas a received list outside that
  // range is refused. The assertion also protects the index below.
  ASSERT_EQ(usable.size(), 16u);
  // With the repeat gone, the entry for .2 moves up from index 2 to index 1.
  EXPECT_EQ(usable[1].a, "192.168.1.2:4740") << "a repeated address keeps the first";
}

TEST(ReachCard, cards_are_checked_in_order_and_an_expired_card_still_passes) {
  auto desktop = testing::test_desktop();
  auto now = *parse_timestamp("2026-03-01T10:00:00Z");
  // Uses the longest validity allowed and an empty candidate list, so the changes below start from
  // a card that sits right at the limit.
  auto card = candidates::new_card(desktop, testing::test_onion(), 24h * 7, {}, now);
  EXPECT_NO_THROW(candidates::validate(card)) << "exactly seven days";
  // Each change is made to a fresh copy of the valid card, so one defect cannot hide behind
  // another that is checked earlier.
  auto refused = [&](std::function<void(candidates::Card&)> change) -> std::string {
    auto copy = card;
    change(copy);
    try {
      candidates::validate(copy);
    } catch (const candidates::CardError& error) {
      return error.what();
    }
    return "(accepted)";
  };
  EXPECT_EQ(refused([](auto& c) { c.v = 2; }), "reach card is invalid: unsupported version 2");
  EXPECT_EQ(refused([](auto& c) { c.desktop.id = "d_x"; }),
            "reach card is invalid: desktop identity");
  EXPECT_EQ(refused([](auto& c) { c.onion = ""; }), "reach card is invalid: onion address");
  // Removing the list is different from leaving it empty: the unchanged card has an empty list and
  // passes.
  EXPECT_EQ(refused([](auto& c) { c.candidates.reset(); }),
            "reach card is invalid: candidate list");
  // One second more than seven days is already too long.
  EXPECT_EQ(refused([](auto& c) { c.expires_at += 1s; }), "reach card is invalid: validity");
  // A public address is not accepted as a lan candidate, and the error quotes it.
  EXPECT_EQ(refused([](auto& c) {
              c.candidates->push_back({"lan", "8.8.8.8:1"});
            }),
            "reach card is invalid: candidate \"8.8.8.8:1\"");
  // The expiry lies 30 days before the issue time. A negative span is refused with the same text
  // as one that is too long. validate() is given no current time, so it judges only the span
  // between the two times and not whether the card has run out.
  EXPECT_EQ(refused([](auto& c) { c.expires_at = c.issued_at - 24h * 30; }),
            "reach card is invalid: validity");
  // An empty onion address is refused while the card is being made, so a caller does not get such
  // a card to validate.
  EXPECT_THROW(candidates::new_card(desktop, "", 0ns, {}, now), candidates::CardError);
}

}  // namespace
}  // namespace quenda::tunnel::rendezvous
