// The DNS packer and parser, the answers built from a query, and which addresses and interfaces
// are announced: tables of cases, hostile messages included.
#include "mdns/dns.h"

#include <gtest/gtest.h>

#include <array>

#include "identity/identity.h"
#include "mdns/expected.h"  // the tests' hand-written wire form
#include "mdns/interfaces.h"
#include "mdns/records.h"

namespace quenda::tunnel::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::make_address;

// The seed is fixed, so the key, and with it the fingerprint and id, is the same on each run. The
// tests derive their expected names from this key instead of spelling out literals.
std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(7);
  return identity::public_key_of(seed);
}

// Builds the 12 header bytes with id 0 and no authority or additional records. The flags are split
// high byte first, but of each count just the low byte is written, so a count above 255 would
// wrap. Whatever follows starts at offset 12, which is why the hand-written pointers to the first
// name read 0xc0, 12.
Bytes header(unsigned flags, unsigned questions, unsigned answers = 0) {
  return {0,
          0,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          0,
          static_cast<std::uint8_t>(questions),
          0,
          static_cast<std::uint8_t>(answers),
          0,
          0,
          0,
          0};
}

// Joins the parts in the order given. Compression pointers hold absolute offsets, so putting a
// part in front of others or changing its length moves what the pointers in later parts aim at.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes question_tail = {0, 1, 0, 1};  // type A, class IN

TEST(DnsPacker, compresses_repeated_names_with_pointers_backwards) {
  Packer packer(0, flag_response);
  packer.ptr("_quenda._udp.local.", class_in, 10, "x._quenda._udp.LOCAL.");
  // The owner name takes 20 bytes, offsets 12 to 31. The target then needs just its own label and
  // a pointer to 12, so its data length is 4. "LOCAL" still matches the earlier "local", which
  // shows that suffixes are compared without regard to case.
  Bytes expected = cat(
      {header(0x8000, 0, 1),
       {7, '_', 'q', 'u', 'e', 'n', 'd', 'a', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0},
       {0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'x', 0xc0, 12}});
  EXPECT_EQ(packer.bytes(), expected);
}

TEST(DnsPacker, writes_what_the_parser_reads_back) {
  Packer packer(0x1234, 0);
  // The capital H matters: names written later may point back at this spelling, so a host name can
  // come back in another case than it was given in.
  packer.question("Host.local.", Type::aaaa, class_in | unicast_response);
  packer.srv("i._s._udp.local.", class_in | cache_flush, 120, 4740, "host.local.");
  packer.txt("i._s._udp.local.", class_in, 120, {"v=1", "", "k=v"});
  std::array<std::uint8_t, 4> v4{10, 0, 0, 5};
  packer.address("host.local.", class_in, 7, v4);
  // Records written after this call are counted as additionals, so the PTR below must not show up
  // among the three answers.
  packer.begin_additionals();
  packer.ptr("_s._udp.local.", class_in, 4500, "i._s._udp.local.");
  auto message = parse(packer.bytes());
  EXPECT_EQ(message.id, 0x1234);
  ASSERT_EQ(message.questions.size(), 1u);
  EXPECT_EQ(message.questions[0].name, "Host.local.");
  EXPECT_EQ(message.questions[0].klass, class_in | unicast_response);
  ASSERT_EQ(message.answers.size(), 3u);
  EXPECT_EQ(message.answers[0].port, 4740);
  // Compared with same_name because the target may have been compressed onto "Host.local." from
  // the question, and case carries no meaning in a DNS name.
  EXPECT_TRUE(same_name(message.answers[0].target, "HOST.local."));
  // The empty string in the middle survives as a lone zero length byte, so the data is 3 "v=1", 0,
  // 3 "k=v".
  EXPECT_EQ(message.answers[1].data, (Bytes{3, 'v', '=', '1', 0, 3, 'k', '=', 'v'}));
  EXPECT_EQ(message.answers[2].data, (Bytes{10, 0, 0, 5}));
  EXPECT_EQ(message.answers[2].ttl, 7u);
  ASSERT_EQ(message.additionals.size(), 1u);
  EXPECT_EQ(message.additionals[0].target, "i._s._udp.local.");
}

TEST(DnsPacker, refuses_what_it_cannot_write) {
  std::string label63(63, 'a');
  // Each label is at the 63-byte limit and so valid by itself. With its length byte it takes 64,
  // and 4 * 64 plus the closing zero gives 257, so the total length is the one thing left to
  // refuse.
  std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63 + ".";  // 257
  struct Case {
    const char* what;
    std::function<void(Packer&)> write;
  } cases[] = {
      {"name over 255 bytes", [&](Packer& p) { p.ptr(long_name, class_in, 1, "a."); }},
      {"label of 64 bytes",
       [&](Packer& p) { p.ptr(std::string(64, 'a') + ".", class_in, 1, "a."); }},
      {"empty label", [](Packer& p) { p.ptr("a..local.", class_in, 1, "a."); }},
      {"no final dot", [](Packer& p) { p.ptr("a.local", class_in, 1, "a."); }},
      {"TXT string of 256 bytes",
       [](Packer& p) { p.txt("a.", class_in, 1, {std::string(256, 'x')}); }},
      {"address of 5 bytes",
       [](Packer& p) {
         p.address("a.", class_in, 1, Bytes{1, 2, 3, 4, 5});
       }},
  };
  for (const auto& c : cases) {
    // A new packer for each case, so that bytes left by a write that threw cannot influence the
    // next one.
    Packer packer(0, 0);
    EXPECT_THROW(c.write(packer), DnsError) << c.what;
  }
}

// A chain of questions whose names each point at the previous one: the last name follows
// `count` pointers.
Bytes pointer_chain(unsigned count) {
  // The header helper keeps one byte of the count, so `count` has to stay below 255.
  Bytes out = header(0, count + 1);
  // The root name and its tail take 5 bytes, so the first pointer sits at 17. Each pointer
  // question takes 6, which puts the next ones at 23, 29 and so on.
  out.push_back(0);  // 12: the root name
  out.insert(out.end(), question_tail.begin(), question_tail.end());
  unsigned previous = 12;
  for (unsigned i = 0; i < count; ++i) {
    unsigned here = static_cast<unsigned>(out.size());
    // A pointer is two set top bits and a 14-bit offset, high byte first. The shift binds tighter
    // than the or: for previous = 17 the two bytes are 0xc0 and 0x11.
    out.push_back(static_cast<std::uint8_t>(0xc0 | previous >> 8));
    out.push_back(static_cast<std::uint8_t>(previous));
    out.insert(out.end(), question_tail.begin(), question_tail.end());
    // The next name must aim at this pointer, not at the root name, or each name would need just
    // one jump and the limit would not be reached.
    previous = here;
  }
  return out;
}

TEST(DnsParser, refuses_hostile_messages_with_the_reason) {
  Bytes label63 = {63};
  label63.insert(label63.end(), 63, 'a');
  Bytes long_name;
  for (int i = 0; i < 4; ++i) long_name.insert(long_name.end(), label63.begin(), label63.end());
  long_name.push_back(0);
  // Builds one record of class IN with TTL 1. `stated` replaces the true data length, so a case
  // can claim more or fewer bytes than it carries; the default of -1 writes the real size.
  auto record = [](Bytes name, unsigned type, Bytes data, int stated = -1) {
    unsigned length =
        stated < 0 ? static_cast<unsigned>(data.size()) : static_cast<unsigned>(stated);
    Bytes out = std::move(name);
    Bytes head = {
        static_cast<std::uint8_t>(type >> 8),   static_cast<std::uint8_t>(type),  0, 1, 0, 0, 0, 1,
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  // The first question starts at 12, and a pointer with its tail takes 6 bytes, so 18 is the
  // offset just after it. In "pointer into its own name" the pointer sits at 14 and aims at 12:
  // that is before the pointer but not before the name, and following it would read the same label
  // forever. In "TXT string past its record" the extra bytes let the string fit the message, so
  // the record's own end has to stop it.
  struct Case {
    const char* what;
    Bytes message;
    const char* reason;
  } cases[] = {
      {"empty", {}, "header runs past the end"},
      {"short header", {0, 0, 0}, "header runs past the end"},
      {"more questions than bytes", header(0, 200), "section counts exceed the message"},
      {"pointer forwards", cat({header(0, 1), {0xc0, 18}, question_tail, {0}}),
       "does not point backwards"},
      {"pointer to itself", cat({header(0, 1), {0xc0, 12}, question_tail}),
       "does not point backwards"},
      {"pointer into its own name", cat({header(0, 1), {1, 'a', 0xc0, 12}, question_tail}),
       "does not point backwards"},
      {"two names pointing at each other",
       cat({header(0, 2), {0xc0, 18}, question_tail, {0xc0, 12}, question_tail}),
       "does not point backwards"},
      {"seventeen pointers", pointer_chain(17), "too many compression pointers"},
      {"pointer cut off", cat({header(0, 1), {1, 'a', 1, 'b', 0xc0}}),
       "compression pointer cut off"},
      {"label past the end", cat({header(0, 1), {5, 'a', 'b'}, question_tail}), "label runs past"},
      {"name without its end", cat({header(0, 1), {1, 'a', 1, 'b', 1, 'c'}}),
       "name runs past the end"},
      {"name over 255 bytes", cat({header(0, 1), long_name, question_tail}), "longer than 255"},
      {"reserved label type", cat({header(0, 1), {0x40, 'a', 0}, question_tail}),
       "reserved label type"},
      {"question cut off", cat({header(0, 1), {1, 'a', 0, 0, 1, 0}}), "question class runs past"},
      {"data length past the end", cat({header(0x8000, 0, 1), record({0}, 1, {10, 0, 0, 1}, 100)}),
       "record data runs past"},
      {"A of 3 bytes", cat({header(0x8000, 0, 1), record({0}, 1, {10, 0, 0})}), "A record with 3"},
      {"AAAA of 4 bytes", cat({header(0x8000, 0, 1), record({0}, 28, {10, 0, 0, 1})}),
       "AAAA record with 4"},
      {"TXT string past its record",
       cat({header(0x8000, 0, 1), record({0}, 16, {5, 'a'}), {'b', 'c', 'd', 'e'}}),
       "TXT string runs past"},
      {"PTR name past its data length",
       cat({header(0x8000, 0, 1), record({0}, 12, {1, 'a', 0}, 2)}),
       "does not match its stated length"},
      {"SRV shorter than its fields", cat({header(0x8000, 0, 1), record({0}, 33, {0, 0})}),
       "SRV weight runs past"},
      {"bytes after the last record", cat({header(0, 1), {0}, question_tail, {0}}),
       "bytes after the last record"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.message);
      // Reached when parse accepts the message. It records a failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.what << ": parsed";
    } catch (const DnsError& error) {
      // Checking the reason, not just the exception, shows that the intended check refused the
      // message and not an earlier one that happened to fail too. The text is matched as a part of
      // what(), so rewording an error in the parser can break this table.
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

TEST(DnsParser, follows_pointers_backwards_up_to_the_limit) {
  // Sixteen pointers is the most a name may follow; the table above refuses seventeen. The chain
  // holds 17 questions because the root name comes first.
  auto message = parse(pointer_chain(16));
  ASSERT_EQ(message.questions.size(), 17u);
  for (const auto& question : message.questions) EXPECT_EQ(question.name, ".");
  // Labels that would be ambiguous as text are escaped, so they never compare equal to a name
  // of other labels.
  auto odd = parse(cat({header(0, 1), {3, 'a', '.', 'b', 1, 0x01, 0}, question_tail}));
  EXPECT_EQ(odd.questions[0].name, "a\\.b.\\001.");
  EXPECT_FALSE(same_name(odd.questions[0].name, "a.b.\\001."));
}

TEST(Announcement, is_the_ptr_srv_txt_and_addresses_of_the_interface) {
  auto public_key = key();
  auto records = service_records(public_key, 4740);
  auto fingerprint = identity::fingerprint(public_key);
  auto id = identity::derive_id(identity::Role::desktop, public_key);
  EXPECT_EQ(records.label, "quenda-" + fingerprint);
  EXPECT_EQ(records.instance, "quenda-" + fingerprint + "._quenda._udp.local.");
  EXPECT_EQ(records.host, "quenda-" + fingerprint + ".local.");
  std::vector<boost::asio::ip::address> addresses = {make_address("10.77.0.1"),
                                                     make_address("fd77::1")};
  // A goodbye carries the same records in the same order, but with TTL 0 and without the
  // cache-flush bit.
  for (bool goodbye : {false, true}) {
    // `testing` here is quenda::tunnel::testing from expected.h: lookup goes outwards from this
    // namespace and finds it before gtest's global one.
    EXPECT_EQ(announcement(records, addresses, goodbye),
              testing::expected_announcement(fingerprint, id, 4740, addresses, goodbye))
        << (goodbye ? "goodbye" : "announcement");
  }
  // One byte short of a 32-byte key, which must be refused and not turned into a name.
  EXPECT_THROW(service_records(std::vector<std::uint8_t>(31, 1), 4740), std::exception);
}

TEST(Answer, answers_what_was_asked_and_what_a_resolver_asks_next) {
  auto records = service_records(key(), 4740);
  std::vector<boost::asio::ip::address> both = {make_address("10.77.0.1"), make_address("fd77::1")};
  std::vector<boost::asio::ip::address> v6_only = {make_address("fd77::1")};
  using Types = std::vector<std::uint16_t>;
  // Types are given as wire numbers: 1 A, 12 PTR, 16 TXT, 28 AAAA, 33 SRV. Both lists are compared
  // in order, so the sequence of records is part of what is tested. A browse gets SRV, TXT and
  // addresses as extras, an SRV question just the addresses. The known-answer cases differ in TTL
  // alone: 4500 silences the reply, while 30 is too close to expiry to do so.
  struct Case {
    const char* what;
    std::string name;
    Type type;
    std::vector<boost::asio::ip::address> addresses;
    Types answers;  // nothing at all when empty
    Types additionals;
    std::uint32_t known_ptr_ttl = 0;  // a known PTR answer in the query
  } cases[] = {
      {"service browse", std::string(service_name), Type::ptr, both, {12}, {33, 16, 1, 28}},
      {"browse, answer known", std::string(service_name), Type::ptr, both, {}, {}, 4500},
      {"browse, known answer nearly expired",
       std::string(service_name),
       Type::ptr,
       both,
       {12},
       {33, 16, 1, 28},
       30},
      {"enumeration", std::string(enumeration_name), Type::ptr, both, {12}, {}},
      {"SRV", records.instance, Type::srv, both, {33}, {1, 28}},
      {"TXT", records.instance, Type::txt, both, {16}, {}},
      {"ANY of the instance", records.instance, Type::any, both, {33, 16}, {1, 28}},
      {"A", records.host, Type::a, both, {1}, {}},
      {"AAAA", records.host, Type::aaaa, both, {28}, {}},
      {"A without IPv4", records.host, Type::a, v6_only, {}, {}},
      {"host in capitals", "QUENDA-" + records.host.substr(7), Type::aaaa, both, {28}, {}},
      {"another host", "other.local.", Type::a, both, {}, {}},
      {"another service", "_http._tcp.local.", Type::ptr, both, {}, {}},
  };
  for (const auto& c : cases) {
    Packer query(0, 0);
    query.question(c.name, c.type, class_in | unicast_response);
    // A PTR in the answer section of a query tells responders what the querier already has. A TTL
    // of 0 in the table means that none is added.
    if (c.known_ptr_ttl) query.ptr(service_name, class_in, c.known_ptr_ttl, records.instance);
    auto reply = answer(records, c.addresses, parse(query.bytes()), false);
    if (c.answers.empty()) {
      // Nothing to say must give no reply at all, not a message with empty sections.
      EXPECT_FALSE(reply) << c.what;
      continue;
    }
    // Must be an ASSERT, since the reply is dereferenced next. It ends the whole test, so later
    // cases do not run after a missing reply.
    ASSERT_TRUE(reply) << c.what;
    auto message = parse(*reply);
    EXPECT_EQ(message.flags, flag_response | flag_authoritative) << c.what;
    EXPECT_TRUE(message.questions.empty()) << c.what;
    Types answers, additionals;
    for (const auto& r : message.answers) answers.push_back(r.type);
    for (const auto& r : message.additionals) additionals.push_back(r.type);
    EXPECT_EQ(answers, c.answers) << c.what;
    EXPECT_EQ(additionals, c.additionals) << c.what;
    for (const auto& r : message.answers) {
      EXPECT_EQ(r.ttl, record_ttl) << c.what;
      // Several hosts may hold a PTR for the same service name, so it must not carry the
      // cache-flush bit, which would make neighbours drop the others' records. The other types
      // belong to this host alone and do carry it.
      EXPECT_EQ(r.klass, r.type == 12 ? class_in : (class_in | cache_flush)) << c.what;
    }
  }
}

TEST(Answer, gives_a_one_shot_querier_its_id_questions_and_short_ttls) {
  auto records = service_records(key(), 4740);
  Packer query(0x4242, 0);
  query.question(records.instance, Type::srv, class_in);
  // The last argument marks the querier as one-shot. Its reply repeats the id and the question,
  // which the multicast replies above leave out.
  auto reply = answer(records, {make_address("10.77.0.1")}, parse(query.bytes()), true);
  ASSERT_TRUE(reply);
  auto message = parse(*reply);
  EXPECT_EQ(message.id, 0x4242);
  ASSERT_EQ(message.questions.size(), 1u);
  EXPECT_EQ(message.questions[0].name, records.instance);
  ASSERT_EQ(message.answers.size(), 1u);
  EXPECT_EQ(message.answers[0].ttl, legacy_ttl);
  // An SRV record otherwise carries the cache-flush bit; a one-shot querier gets the plain class.
  EXPECT_EQ(message.answers[0].klass, class_in);
  // Responses are never answered.
  Packer response(0, flag_response);
  // The same question that was just answered, so the response flag is the one thing that can cause
  // the silence.
  response.question(records.instance, Type::srv, class_in);
  EXPECT_FALSE(answer(records, {make_address("10.77.0.1")}, parse(response.bytes()), false));
}

TEST(Interfaces, announce_only_addresses_the_local_network_can_use) {
  struct Case {
    const char* address;
    bool loopback_interface;
    bool usable;
  } cases[] = {
      {"10.1.2.3", false, true},     {"172.16.0.1", false, true},    {"172.31.255.1", false, true},
      {"172.32.0.1", false, false},  {"192.168.1.20", false, true},  {"192.169.0.1", false, false},
      {"100.64.0.7", false, true},   {"100.127.255.1", false, true}, {"100.128.0.1", false, false},
      {"169.254.3.4", false, false}, {"198.51.100.7", false, false}, {"0.0.0.0", false, false},
      {"224.0.0.251", false, false}, {"127.0.0.1", false, false},    {"127.0.0.1", true, true},
      {"fd77::1", false, true},      {"fc00::1", false, true},       {"fe80::1", false, false},
      {"2001:db8::1", false, false}, {"::1", true, false},           {"ff02::fb", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_address(make_address(c.address), c.loopback_interface), c.usable)
        << c.address << (c.loopback_interface ? " on loopback" : "");
  }
}

TEST(Interfaces, keep_up_multicast_ones_with_a_usable_address_and_sign_them) {
  auto prefix = [](const char* ip, unsigned length) { return Prefix{make_address(ip), length}; };
  // down0, nomc0 and tun0 each differ from eth0 in a single flag (the first, third and fourth), so
  // each shows that this flag alone drops an interface. pub0 has eth0's flags but no usable
  // address.
  std::vector<SystemInterface> listed = {
      {3,
       "eth0",
       1500,
       true,
       false,
       true,
       false,
       {prefix("198.51.100.7", 24), prefix("10.0.0.5", 8), prefix("fe80::1", 64),
        prefix("fd77::5", 64)}},
      {4, "down0", 1500, false, false, true, false, {prefix("10.1.0.5", 24)}},
      {5, "tun0", 1400, true, false, true, true, {prefix("10.2.0.5", 24)}},
      {6, "nomc0", 1500, true, false, false, false, {prefix("10.3.0.5", 24)}},
      {7, "pub0", 1500, true, false, true, false, {prefix("203.0.113.9", 24)}},
      {8, "cgnat0", 9000, true, false, true, false, {prefix("100.64.0.7", 10)}},
  };
  auto usable = usable_interfaces(listed);
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0].system.name, "eth0");
  // The public and link-local addresses are gone and the rest keep their listed order.
  EXPECT_EQ(usable[0].addresses, (std::vector<boost::asio::ip::address>{make_address("10.0.0.5"),
                                                                        make_address("fd77::5")}));
  // The port comes first, then index, name, MTU and usable addresses per interface. Addresses that
  // were filtered out do not appear, so a change in those alone leaves the signature as it was.
  EXPECT_EQ(signature_of(4740, usable),
            "4740|3,eth0,1500,10.0.0.5,fd77::5|8,cgnat0,9000,100.64.0.7");
  EXPECT_EQ(signature_of(4740, {}), "4740");

  // A querier is on the link when it is inside any prefix of the interface, public ones too, or
  // uses an IPv6 link-local address.
  struct Link {
    const char* source;
    bool on_link;
  } links[] = {{"10.200.1.1", true},   {"198.51.100.200", true}, {"198.51.101.1", false},
               {"192.168.1.1", false}, {"fe80::99", true},       {"fd77::99", true},
               {"fd78::1", false},     {"2001:db8::5", false}};
  for (const auto& link : links) {
    EXPECT_EQ(usable[0].on_link(make_address(link.source)), link.on_link) << link.source;
  }
}

}  // namespace
}  // namespace quenda::tunnel::mdns
