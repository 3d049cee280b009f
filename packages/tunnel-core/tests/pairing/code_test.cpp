// Pairing codes, pairing sessions and the approval code, in process with a manual clock.
#include "pairing/code.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pairing/fixtures.h"
#include "pairing/sessions.h"

namespace quenda::tunnel::pairing {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Fills in the desktop, onion address and candidates of a payload and leaves the secret, expiry
// and pair id to Sessions::begin. Two calls give different desktop keys and onion addresses,
// because both are generated anew. The default name holds <, > and & so that the JSON escaping is
// exercised.
Payload contents(std::vector<Candidate> candidates = {{"lan", "192.168.1.20:4740"}}) {
  Payload payload;
  payload.d = testing::test_desktop("Meu <PC> & cia");
  payload.o = testing::test_onion();
  payload.c = std::move(candidates);
  return payload;
}

// Undoes the outer layers of a code without parsing the JSON, so tests can compare exact bytes.
// The prefix "QUENDA2." is 8 characters long, hence substr(8); the rest is base64url.
std::string code_json(const std::string& code) {
  EXPECT_TRUE(code.starts_with("QUENDA2."));
  auto bytes = identity::decode_base64url(std::string_view(code).substr(8));
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

// Reads the secret the way a phone gets it, out of the code itself.
std::string secret_of(const std::string& code) { return decode(code).s; }

TEST(PairingCode, begun_session_yields_the_documented_json) {
  // The start has a fraction of a second on purpose: the session ends at 10:10:00.75, while the
  // code carries whole seconds, 1777630200, which is 10:10:00. The fraction is dropped, not
  // rounded up.
  ManualClock clock("2026-05-01T10:00:00.75Z");
  Sessions sessions(clock.function());
  Payload payload = contents();
  auto begun = sessions.begin(600s, payload);
  EXPECT_TRUE(begun.pair_id.starts_with("p_"));
  // 13 is the two characters of "p_" plus 11 for 8 bytes in base64url without padding (64 bits at
  // 6 per character).
  EXPECT_EQ(begun.pair_id.size(), 13u);
  EXPECT_EQ(begun.expires_at, clock() + 600s);
  Payload read = decode(begun.code);
  // 32 bytes take 43 base64url characters without padding.
  EXPECT_EQ(read.s.size(), 43u);
  EXPECT_EQ(code_json(begun.code),
            R"({"v":2,"d":{"id":")" + payload.d.id +
                R"(","n":"Meu \u003cPC\u003e \u0026 cia","k":")" + payload.d.k + R"("},"o":")" +
                payload.o + R"(","c":[{"t":"lan","a":"192.168.1.20:4740"}],"s":")" + read.s +
                R"(","e":1777630200,"pid":")" + begun.pair_id + R"("})");
  EXPECT_EQ(read.d, payload.d);
  EXPECT_EQ(read.e, 1777630200);
  EXPECT_EQ(read.pid, begun.pair_id);
}

TEST(PairingCode, validity_outside_one_nanosecond_to_600_seconds_is_refused) {
  struct Case {
    // Nanoseconds let the table step just past both ends: 0ns fails and 1ns passes, 600s passes
    // and 600s + 1ns fails.
    std::chrono::nanoseconds validity;
    bool accepted;
  } cases[] = {{0ns, false}, {1ns, true}, {600s, true}, {600s + 1ns, false}, {-1s, false}};
  for (const auto& c : cases) {
    Sessions sessions;
    if (c.accepted) {
      EXPECT_NO_THROW(sessions.begin(c.validity, contents())) << c.validity.count();
      continue;
    }
    try {
      sessions.begin(c.validity, contents());
      // Reached only if begin did not throw. It records the failure and lets the loop go on to the
      // remaining cases.
      ADD_FAILURE() << c.validity.count();
    } catch (const PairingError& error) {
      EXPECT_EQ(error.code(), "payload_invalid");
      EXPECT_STREQ(error.what(), "A validade da sessão de pareamento é inválida.");
    }
  }
}

TEST(PairingCode, candidates_are_deduplicated_capped_and_cut_to_fit) {
  Sessions sessions;
  std::vector<Candidate> eight{{"lan", "10.0.0.1:4740"},  {"lan", "10.0.0.1:4740"},
                               {"stun", "203.0.113.9:1"}, {"lan", "203.0.113.5:4740"},
                               {"lan", "10.0.0.2:4740"},  {"lan", "10.0.0.2:4740"},
                               {"lan", "10.0.0.3:4740"},  {"lan", "10.0.0.4:4740"},
                               {"lan", "10.0.0.5:4740"},  {"lan", "10.0.0.6:4740"}};
  auto begun = sessions.begin(60s, contents(eight));
  std::vector<Candidate> expected{{"lan", "10.0.0.1:4740"}, {"stun", "203.0.113.9:1"},
                                  {"lan", "10.0.0.2:4740"}, {"lan", "10.0.0.3:4740"},
                                  {"lan", "10.0.0.4:4740"}, {"lan", "10.0.0.5:4740"}};
  EXPECT_EQ(decode(begun.code).c, expected);

  // Escaped names and long IPv6 addresses cannot all fit: the last candidates give way.
  Payload crowded = contents();
  crowded.d = testing::test_desktop(std::string(48, '<'));
  crowded.c.clear();
  for (int i = 1; i <= 6; ++i) {
    // Each of these entries takes 65 bytes of JSON, so six with their commas need 395. Together
    // with the 288 of the name and the 66 of the onion address that is already 749, before keys
    // and secret are added.
    crowded.c.push_back(
        {"ipv6", "[2001:db8:1234:5678:9abc:def0:1234:" + std::to_string(5670 + i) + "]:65535"});
  }
  auto cut = sessions.begin(60s, crowded);
  std::string json = code_json(cut.code);
  EXPECT_LE(json.size(), payload_limit);
  auto kept = decode(cut.code).c;
  // Besides proving that something was cut, this keeps the comparison below within bounds:
  // std::equal takes its length from kept and would read past crowded.c if kept were longer.
  ASSERT_LT(kept.size(), 6u);
  ASSERT_FALSE(kept.empty());
  // What is kept must be the front of the list in its old order, so candidates placed first are
  // the last to be lost.
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), crowded.c.begin()));
}

TEST(PairingCode, encode_refuses_each_invalid_part_with_its_message) {
  Payload good = contents();
  // The session fields are set by hand because encode is called here without Sessions. An expiry
  // of 1 lies far in the past and still passes: encode refuses 0 but does not compare the time
  // with a clock.
  good.s = identity::base64url(identity::Bytes(32, 9));
  good.e = 1;
  good.pid = "p_" + identity::base64url(identity::Bytes(8, 3));
  // Proves the starting payload valid, so a refusal in the loop can come only from the one part
  // that was spoiled.
  ASSERT_NO_THROW(encode(good));
  std::string onion = good.o;
  struct Case {
    std::string what;
    // A std::function rather than a plain function pointer, since the port case captures onion.
    std::function<void(Payload&)> spoil;
    // A foreign version has its own code, payload_version, so a caller can tell "update the app"
    // from a damaged code, which gives payload_invalid.
    std::string code;
    std::string message;
  } cases[] = {
      {"version", [](Payload& p) { p.v = 3; }, "payload_version",
       "Atualize o Quenda neste celular para usar este código."},
      {"desktop key of another id", [](Payload& p) { p.d.k = testing::phone_key(); },
       "payload_invalid", "A identidade do computador no código é inválida."},
      {"desktop name too long", [](Payload& p) { p.d.n = std::string(49, 'a'); }, "payload_invalid",
       "A identidade do computador no código é inválida."},
      {"no onion", [](Payload& p) { p.o.clear(); }, "payload_invalid",
       "O código de pareamento não traz o endereço de reserva do computador."},
      {"onion port 0", [&](Payload& p) { p.o = onion.substr(0, onion.size() - 3) + "0"; },
       "payload_invalid", "O endereço de reserva do computador no código é inválido."},
      {"seven candidates",
       [](Payload& p) {
         // The seven addresses are distinct and valid, so the count alone is what gets refused.
         p.c.clear();
         for (int i = 1; i <= 7; ++i) p.c.push_back({"lan", "10.0.0." + std::to_string(i) + ":1"});
       },
       "payload_invalid", "O código de pareamento traz endereços diretos demais."},
      {"repeated candidate", [](Payload& p) { p.c.push_back(p.c.front()); }, "payload_invalid",
       "Um endereço direto do computador no código é inválido."},
      {"secret of 31 bytes", [](Payload& p) { p.s = identity::base64url(identity::Bytes(31, 1)); },
       "payload_invalid", "A sessão do código de pareamento é inválida."},
      {"pair id without prefix", [](Payload& p) { p.pid = p.pid.substr(2); }, "payload_invalid",
       "A sessão do código de pareamento é inválida."},
      {"expiry 0", [](Payload& p) { p.e = 0; }, "payload_invalid",
       "A sessão do código de pareamento é inválida."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    Payload spoiled = good;
    c.spoil(spoiled);
    try {
      encode(spoiled);
      ADD_FAILURE() << c.what;
    } catch (const PairingError& error) {
      EXPECT_EQ(error.code(), c.code) << c.what;
      EXPECT_EQ(error.what(), c.message) << c.what;
    }
  }
}

TEST(PairingCode, decoder_refuses_what_the_phone_could_not_trust) {
  Sessions sessions;
  std::string json = code_json(sessions.begin(60s, contents()).code);
  // Wraps any text in a correct prefix and base64url, so a case built with it gets past the outer
  // layers and fails on its content.
  auto coded = [](const std::string& text) {
    return std::string(code_prefix) +
           identity::base64url(
               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  std::string unknown = json;
  // Position 1 is just after the opening brace, so the JSON stays well formed and differs only by
  // the field "x".
  unknown.insert(1, R"("x":1,)");
  std::string wrong_type = json;
  // Replaces the five characters "v":2 with the same version as a string. The value looks right
  // and only its type is wrong.
  wrong_type.replace(wrong_type.find(R"("v":2)"), 5, R"("v":"2")");
  struct Case {
    std::string what;
    std::string code;
  } cases[] = {
      {"lower-case prefix", "quenda2." + coded(json).substr(8)},
      {"padding", coded(json) + "="},
      {"trailing data", coded(json + "{}")},
      {"unknown field", coded(unknown)},
      {"wrong type", coded(wrong_type)},
      {"not json", coded("{")},
      {"over 700 bytes", coded(std::string(701, ' '))},
  };
  for (const auto& c : cases) {
    try {
      decode(c.code);
      ADD_FAILURE() << c.what;
    } catch (const PairingError& error) {
      EXPECT_EQ(error.code(), "payload_invalid") << c.what;
    }
  }
  // The untouched JSON passes through the same helper, which shows that the refusals above are not
  // caused by the wrapping.
  EXPECT_NO_THROW(decode(coded(json)));
}

TEST(PairingCode, candidate_kinds_take_only_their_addresses) {
  struct Case {
    const char* type;
    const char* address;
    bool valid;
  } cases[] = {
      {"lan", "10.0.0.5:4740", true},
      {"lan", "100.64.1.1:4740", true},
      {"lan", "127.0.0.1:4740", true},
      {"lan", "[fd00::1]:4740", true},
      {"lan", "203.0.113.5:4740", false},
      {"stun", "100.64.1.1:4740", true},
      {"stun", "203.0.113.5:4740", true},
      {"mapped", "[2001:db8::1]:4740", true},
      {"ipv6", "[2001:db8::1]:4740", true},
      {"ipv6", "203.0.113.5:4740", false},
      {"ipv6", "[fe80::1]:4740", false},
      {"stun", "169.254.1.1:4740", false},
      {"lan", "192.168.001.20:4740", false},
      {"ipv6", "[2001:DB8::1]:4740", false},
      {"lan", "10.0.0.5:0", false},
      {"lan", "10.0.0.5:04740", false},
      {"lan", "0.0.0.0:4740", false},
      {"mapped", "224.0.0.251:5353", false},
      {"mapped", "[::ffff:203.0.113.5]:4740", false},
      {"mapped", "255.255.255.255:4740", false},
      {"lan", "[fe80::1%eth0]:4740", false},
      {"relay", "10.0.0.5:4740", false},
      {"lan", "10.0.0.5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_candidate(c.type, c.address), c.valid) << c.type << " " << c.address;
  }
}

TEST(PairingCode, onion_address_needs_its_checksum_version_and_a_plain_port) {
  std::string host = identity::OnionKey::generate().address();
  std::string upper = host;
  // The cast to unsigned char comes first because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_checksum = host;
  // The 56 characters encode a 32-byte key, a 2-byte checksum and a version byte at 5 bits each.
  // Character 52 holds bits 260 to 264, wholly inside the checksum, so the key and version stay
  // intact. Choosing between two letters guarantees a change.
  bad_checksum[52] = bad_checksum[52] == 'a' ? 'b' : 'a';
  struct Case {
    std::string address;
    bool valid;
  } cases[] = {
      {host + ":443", true},
      {host + ":1", true},
      {host + ":65535", true},
      {upper.substr(0, 56) + ".onion:443", false},
      {"www." + host + ":443", false},
      {host + ":0", false},
      {host + ":0443", false},
      {host + ":65536", false},
      {host, false},
      {bad_checksum + ":443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_onion(c.address), c.valid) << c.address;
}

TEST(PairingSessions, ten_wrong_secrets_lock_the_session_for_good) {
  Sessions sessions;
  auto begun = sessions.begin(60s, contents());
  std::string right = secret_of(begun.code);
  EXPECT_TRUE(sessions.pairing_active());
  // The first wrong secret is malformed and the others are well-formed but wrong. If the malformed
  // one were not counted, the session would be one failure short of the lock.
  for (int i = 0; i < failure_lock; ++i) {
    // A text that is not base64url counts like any other wrong secret.
    std::string wrong = i == 0 ? "not base64url!" : identity::base64url(identity::Bytes(32, 1));
    try {
      sessions.verify(begun.pair_id, wrong);
      ADD_FAILURE() << i;
    } catch (const PairingError& error) {
      EXPECT_EQ(error.code(), "pair_secret_mismatch");
    }
  }
  try {
    // The right secret now gets the same pair_secret_mismatch as a wrong one, so the answer does
    // not reveal that the session is locked.
    sessions.consume(begun.pair_id, right);
    ADD_FAILURE() << "locked session accepted the right secret";
  } catch (const PairingError& error) {
    EXPECT_EQ(error.code(), "pair_secret_mismatch");
  }
  // The session is inactive although its 60 seconds have not been used up.
  EXPECT_FALSE(sessions.pairing_active());
}

TEST(PairingSessions, session_answers_by_its_state) {
  ManualClock clock("2026-05-01T10:00:00Z");
  Sessions sessions(clock.function());
  auto begun = sessions.begin(60s, contents());
  std::string secret = secret_of(begun.code);
  // Turns a call into its error code, with an empty string for success. Exceptions other than
  // PairingError pass through and fail the test.
  auto code_of = [&](auto&& call) -> std::string {
    try {
      call();
      return "";
    } catch (const PairingError& error) {
      return error.code();
    }
  };
  EXPECT_EQ(code_of([&] { sessions.verify(begun.pair_id, secret); }), "");
  // A second verify with the same secret still succeeds: verifying does not use the session up,
  // consuming does.
  EXPECT_EQ(sessions.verify(begun.pair_id, secret).desktop, decode(begun.code).d);
  EXPECT_EQ(code_of([&] { sessions.consume(begun.pair_id, secret); }), "");
  EXPECT_EQ(code_of([&] { sessions.consume(begun.pair_id, secret); }), "pair_consumed");
  EXPECT_EQ(code_of([&] { sessions.verify("p_unknownAAAA", secret); }), "pair_unknown");

  // A second session is needed because the first is consumed and would answer pair_consumed
  // instead of pair_expired.
  auto later = sessions.begin(60s, contents());
  std::string later_secret = secret_of(later.code);
  clock.advance(61s);
  EXPECT_EQ(code_of([&] { sessions.verify(later.pair_id, later_secret); }), "pair_expired");
  EXPECT_FALSE(sessions.pairing_active());
  // An expired session is still remembered and can be cancelled. Cancelling forgets it, so the
  // answer changes from pair_expired to pair_unknown, and a second cancel finds nothing.
  EXPECT_EQ(code_of([&] { sessions.cancel(later.pair_id); }), "");
  EXPECT_EQ(code_of([&] { sessions.verify(later.pair_id, later_secret); }), "pair_unknown");
  EXPECT_EQ(code_of([&] { sessions.cancel(later.pair_id); }), "pair_unknown");
}

TEST(PairingSessions, two_concurrent_consumptions_succeed_once) {
  // One round might happen to run the threads one after the other, so the race is repeated with a
  // new session each time.
  for (int round = 0; round < 20; ++round) {
    Sessions sessions;
    auto begun = sessions.begin(60s, contents());
    std::string secret = secret_of(begun.code);
    std::atomic<int> successes = 0;
    std::atomic<int> consumed = 0;
    // Both threads spin on this flag, so they reach consume close together instead of in the order
    // they were started.
    std::atomic<bool> go = false;
    std::vector<std::thread> phones;
    for (int i = 0; i < 2; ++i) {
      phones.emplace_back([&] {
        while (!go) std::this_thread::yield();
        try {
          sessions.consume(begun.pair_id, secret);
          ++successes;
        } catch (const PairingError& error) {
          // The threads only count. The checks follow the joins, when both results are final.
          if (error.code() == "pair_consumed") ++consumed;
        }
      });
    }
    go = true;
    for (auto& phone : phones) phone.join();
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(consumed, 1);
  }
}

TEST(PairingSessions, failing_random_source_is_reported_not_worked_around) {
  // The second argument replaces the random source with one that throws, standing in for a system
  // that cannot supply entropy.
  Sessions sessions({}, [](std::span<std::uint8_t>) { throw std::runtime_error("no entropy"); });
  try {
    sessions.begin(60s, contents());
    ADD_FAILURE();
  } catch (const PairingError& error) {
    EXPECT_EQ(error.code(), "pair_internal");
    // The original text survives as the cause behind the general code pair_internal.
    EXPECT_EQ(error.cause(), "no entropy");
  }
  // A failed begin leaves no half-made session behind.
  EXPECT_FALSE(sessions.pairing_active());
}

TEST(ApprovalCode, derivation_matches_the_phone_app_byte_for_byte) {
  // The key comes from a fixed seed, so the expected codes below are constants. A change in the
  // derivation shows up here as a mismatch with the phone.
  auto key = identity::public_key_of(
      *identity::decode_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(approval_code("p_AAAAAAAAAAA", key), "5542");
  EXPECT_EQ(approval_code("p_3q2-7wAAAAA", key), "6716");
  bool leading_zero = false;
  // Looks for a code that starts with 0, which shows that small numbers are padded to four digits,
  // 42 as "0042". Ids and key are fixed, so the search ends at the same id in each run.
  for (int i = 0; i < 2000 && !leading_zero; ++i) {
    std::string code = approval_code("p_" + std::to_string(i), key);
    ASSERT_EQ(code.size(), 4u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    leading_zero = code.front() == '0';
  }
  EXPECT_TRUE(leading_zero);
}

}  // namespace
}  // namespace quenda::tunnel::pairing
