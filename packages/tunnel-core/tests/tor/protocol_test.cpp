// The text side of the control protocol: replies assembled from lines, the tokenizer, bootstrap
// reports, control endpoints and the ADD_ONION command.
#include "tor/protocol.h"

#include <gtest/gtest.h>

#include "identity/encoding.h"
#include "support.h"

namespace quenda::tunnel::tor {
namespace {

using testing::error_of;

// Feeds `lines` and returns the replies they made, or the failure text.
struct Fed {
  std::vector<Reply> replies;
  // Stays empty when no line was refused. Replies finished before a failure are kept in `replies`
  // beside it.
  std::string failure;
};
Fed feed(const std::vector<std::string>& lines) {
  Fed fed;
  // One reader takes all the lines, because it holds the unfinished part of a reply from one call
  // to the next.
  ReplyReader reader;
  try {
    for (const auto& line : lines) {
      // A reply comes back only with the line that completes it; after the others the optional is
      // empty, so there can be fewer replies than lines.
      if (auto reply = reader.feed(line)) fed.replies.push_back(std::move(*reply));
    }
  } catch (const std::exception& error) {
    fed.failure = error.what();
  }
  return fed;
}

TEST(ReplyReader, assembles_single_multi_line_and_data_replies) {
  struct Case {
    std::vector<std::string> lines;
    int status;
    std::vector<std::string> texts;
  };
  // In the third row `250+key=` opens a data block: x and y are joined with a newline until the
  // lone dot, and `250 OK` then ends the reply, giving the two texts `key=x\ny` and `OK`. A
  // doubled leading dot loses one dot, so `..dot` becomes `.dot`. An empty block leaves just
  // `key=`, and `250 ` with nothing behind the space is a reply with one empty text.
  const Case cases[] = {
      {{"250 OK"}, 250, {"OK"}},
      {{"250-a", "250 OK"}, 250, {"a", "OK"}},
      {{"250+key=", "x", "y", ".", "250 OK"}, 250, {"key=x\ny", "OK"}},
      {{"250+key=", "..dot", ".", "250 OK"}, 250, {"key=.dot", "OK"}},
      {{"250+key=", ".", "250 OK"}, 250, {"key=", "OK"}},
      {{"650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED"}, 650,
       {"STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED"}},
      {{"552 Unrecognized key \"x\""}, 552, {"Unrecognized key \"x\""}},
      {{"250 "}, 250, {""}},
  };
  for (const auto& c : cases) {
    Fed fed = feed(c.lines);
    ASSERT_EQ(fed.failure, "") << c.lines.front();
    // Asserted, not merely expected, because the checks below index the first reply.
    ASSERT_EQ(fed.replies.size(), 1u) << c.lines.front();
    EXPECT_EQ(fed.replies[0].status, c.status);
    EXPECT_EQ(fed.replies[0].lines, c.texts);
  }
  // Replies follow one another on the same reader.
  Fed two = feed({"250-a", "250 OK", "650 EVENT", "251 done"});
  // The `250-a` and `250 OK` lines make one reply and the other two lines one each: four lines,
  // three replies.
  ASSERT_EQ(two.replies.size(), 3u);
  EXPECT_EQ(two.replies[2].status, 251);
}

TEST(ReplyReader, refuses_malformed_lines) {
  struct Case {
    std::vector<std::string> lines;
    std::string failure;
  };
  // Three digits without a separator are truncated, so `250` fails where `250 ` passes above. The
  // status may neither start with 0 nor hold a letter, and has to stay the same through one reply.
  // A separator that cannot be printed is escaped in the message.
  const Case cases[] = {
      {{"250"}, "truncated tor control line \"250\""},
      {{""}, "truncated tor control line \"\""},
      {{"099 x"}, "invalid tor control status \"099\""},
      {{"2a0 x"}, "invalid tor control status \"2a0\""},
      {{"250-a", "251 OK"}, "tor control status changed from 250 to 251"},
      {{"250*x"}, "invalid tor control separator '*'"},
      {{"250\tx"}, "invalid tor control separator '\\t'"},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.lines).failure, c.failure) << c.failure;
}

TEST(ReplyReader, a_reply_ends_within_its_line_limit) {
  // These lines and the closing `250 OK` make exactly reply_line_limit lines, the largest reply
  // that passes.
  std::vector<std::string> lines(reply_line_limit - 1, "250-x");
  lines.push_back("250 OK");
  Fed fits = feed(lines);
  ASSERT_EQ(fits.replies.size(), 1u);
  EXPECT_EQ(fits.replies[0].lines.size(), reply_line_limit);

  // Turning the closing line into one more continuation and adding a new end gives a reply of
  // reply_line_limit + 1 lines.
  lines.back() = "250-x";
  lines.push_back("250 OK");
  EXPECT_EQ(feed(lines).failure, "tor control reply is too long");

  // A data block counts as one line, but its size is bounded too.
  std::vector<std::string> data{"250+key="};
  // Twice the line limit, so the reply would be refused if each data line counted; one byte per
  // line keeps the block small.
  for (std::size_t i = 0; i < reply_line_limit * 2; ++i) data.push_back("d");
  data.push_back(".");
  data.push_back("250 OK");
  EXPECT_EQ(feed(data).failure, "");
  std::vector<std::string> huge{"250+key="};
  // No closing dot follows, so the failure has to come while the block is still growing, not when
  // it ends.
  for (std::size_t i = 0; i < 20; ++i) huge.push_back(std::string(line_byte_limit, 'd'));
  EXPECT_EQ(feed(huge).failure, "tor control reply is too long");
}

TEST(Tokenizer, splits_keywords_quotes_and_positional_words) {
  struct Case {
    std::string text;
    std::vector<std::string> positional;
    std::map<std::string, std::string> keywords;
  };
  // The first `=` outside quotes parts key from value, so `K=a=b` gives `a=b`; a word that starts
  // with `=` or has it only inside quotes stays positional. The later of two equal keys wins.
  // Inside quotes `\n`, `\r` and `\t` become control characters and other escapes lose their
  // backslash, as `\x` gives `x`; outside quotes a backslash is kept, as is one that ends an
  // unclosed quote. Quotes may begin in mid-word: `a"b c"d` is the one word `ab cd`.
  const Case cases[] = {
      {"", {}, {}},
      {"  a  b ", {"a", "b"}, {}},
      {"VALUE=\"a b\"", {}, {{"VALUE", "a b"}}},
      {"\"x=y\"", {"x=y"}, {}},
      {"=y", {"=y"}, {}},
      {"K=a=b", {}, {{"K", "a=b"}}},
      {"K=1 K=2", {}, {{"K", "2"}}},
      {"K=\"a\\\"b\\\\c\"", {}, {{"K", "a\"b\\c"}}},
      {"K=\"\\n\\r\\t\\x\"", {}, {{"K", "\n\r\tx"}}},
      {"K=a\\b", {}, {{"K", "a\\b"}}},
      {"K=\"a\\", {}, {{"K", "a\\"}}},
      {"a\"b c\"d", {"ab cd"}, {}},
      {"METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"/var/lib/tor/control_auth_cookie\"",
       {},
       {{"METHODS", "COOKIE,SAFECOOKIE"}, {"COOKIEFILE", "/var/lib/tor/control_auth_cookie"}}},
  };
  for (const auto& c : cases) {
    Arguments arguments = parse_arguments(c.text);
    EXPECT_EQ(arguments.positional, c.positional) << c.text;
    EXPECT_EQ(arguments.keywords, c.keywords) << c.text;
  }
}

TEST(Bootstrap, reads_progress_and_warnings_only_of_bootstrap_lines) {
  struct Case {
    std::string text;
    std::optional<Bootstrap> report;
  };
  // The last field of Bootstrap is the warning. REASON fills it at WARN but not at NOTICE, and at
  // ERR the WARNING text is preferred to REASON. Progress runs from 0 to 100 inclusive; a missing,
  // empty or outlying number gives no report, nor does a line without a severity in front of
  // BOOTSTRAP.
  const Case cases[] = {
      {"WARN BOOTSTRAP PROGRESS=10 TAG=conn SUMMARY=\"Connecting\" REASON=NOROUTE",
       Bootstrap{10, "conn", "Connecting", "NOROUTE"}},
      {"NOTICE BOOTSTRAP PROGRESS=10 TAG=conn SUMMARY=\"Connecting\" REASON=NOROUTE",
       Bootstrap{10, "conn", "Connecting", ""}},
      {"ERR BOOTSTRAP PROGRESS=5 WARNING=\"no route\" REASON=NOROUTE",
       Bootstrap{5, "", "", "no route"}},
      {"NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"", Bootstrap{100, "done", "Done", ""}},
      {"NOTICE BOOTSTRAP PROGRESS=0", Bootstrap{0, "", "", ""}},
      {"NOTICE BOOTSTRAP PROGRESS=101", std::nullopt},
      {"NOTICE BOOTSTRAP PROGRESS=-1", std::nullopt},
      {"NOTICE BOOTSTRAP PROGRESS=", std::nullopt},
      {"NOTICE BOOTSTRAP", std::nullopt},
      {"NOTICE CIRCUIT_ESTABLISHED PROGRESS=10", std::nullopt},
      {"BOOTSTRAP PROGRESS=10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bootstrap(c.text), c.report) << c.text;
}

TEST(Endpoint, only_loopback_ip_literals_and_absolute_sockets) {
  struct Case {
    std::string endpoint;
    std::string failure;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:9051", ""},
      {"127.1.2.3:1", ""},
      {"[::1]:65535", ""},
      {"unix:/run/tor/control", ""},
      {"unix:run/tor", "unix endpoint \"unix:run/tor\" must be an absolute path"},
      {"localhost:9051", "endpoint \"localhost:9051\" must be a loopback address"},
      {"10.0.0.1:9051", "endpoint \"10.0.0.1:9051\" must be a loopback address"},
      {"[::2]:9051", "endpoint \"[::2]:9051\" must be a loopback address"},
      {"127.0.0.1:0", "endpoint \"127.0.0.1:0\" has an invalid port"},
      {"127.0.0.1:65536", "endpoint \"127.0.0.1:65536\" has an invalid port"},
      {"127.0.0.1:x", "endpoint \"127.0.0.1:x\" has an invalid port"},
  };
  for (const auto& c : cases) {
    // An empty text from error_of means that nothing was thrown, so accepted and refused endpoints
    // share one check.
    EXPECT_EQ(error_of([&] { split_endpoint(c.endpoint); }), c.failure) << c.endpoint;
  }
  // Compared by its beginning only, since more detail follows the last colon.
  EXPECT_TRUE(error_of([] { split_endpoint("127.0.0.1"); })
                  .starts_with("endpoint \"127.0.0.1\" must be host:port: "));
  EXPECT_EQ(split_endpoint("unix:/run/tor/control").family, Endpoint::Family::unix_socket);
}

TEST(ControlPortFile, takes_the_first_loopback_tcp_line) {
  struct Case {
    std::string file;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"PORT=127.0.0.1:39121\n", "127.0.0.1:39121"},
      {"  PORT=127.0.0.1:39121  \r\n", "127.0.0.1:39121"},
      {"UNIX_PORT=/run/tor/control\nPORT=127.0.0.1:5\n", "127.0.0.1:5"},
      {"PORT=unix:/run/tor/control\n", std::nullopt},
      {"PORT=localhost:9051\n", std::nullopt},
      {"PORT=192.168.1.2:9051\nPORT=[::1]:7\n", "[::1]:7"},
      {"PORT=127.0.0.1:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(control_port_address(c.file), c.address) << c.file;
}

identity::OnionKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  // The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so the cast loses nothing and each call builds
  // the same key.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return identity::OnionKey::from_seed(seed);
}

TEST(OnionCommand, builds_the_line_tor_expects) {
  auto key = test_key();
  // The request holds a pointer to the key, so `key` has to outlive it.
  OnionRequest request{&key, 443, "127.0.0.1:4711", true, {}};
  EXPECT_EQ(onion_command(request),
            "ADD_ONION ED25519-V3:" + key.tor_blob() + " Flags=NonAnonymous Port=443,127.0.0.1:4711");

  // 32 bytes make 52 base32 characters, the length of a client key.
  std::string client = identity::base32(std::vector<std::uint8_t>(32, 9));
  // The same key twice is not merged: each entry gets its own ClientAuthV3 word, while the V3Auth
  // flag is added once.
  request.client_keys = {client, client};
  EXPECT_EQ(onion_command(request), "ADD_ONION ED25519-V3:" + key.tor_blob() +
                                        " Flags=NonAnonymous,V3Auth Port=443,127.0.0.1:4711"
                                        " ClientAuthV3=" + client + " ClientAuthV3=" + client);
  // With neither flag left, the whole `Flags=` word goes, not just its value.
  request.non_anonymous = false;
  request.client_keys.clear();
  EXPECT_EQ(onion_command(request),
            "ADD_ONION ED25519-V3:" + key.tor_blob() + " Port=443,127.0.0.1:4711");
}

TEST(OnionCommand, refuses_bad_input_without_naming_the_key) {
  auto key = test_key();
  struct Case {
    OnionRequest request;
    std::string failure;
  };
  const std::string client_error = "client authorization key must be a base32 x25519 public key";
  // A control command is one line of words parted by spaces. A target with a space could add an
  // argument, one with a comma would upset the Port value, and one with CR LF would end the line
  // and make `SIGNAL HALT` a command of its own; all are refused as not host:port.
  const Case cases[] = {
      {{nullptr, 443, "127.0.0.1:1", true, {}}, "onion key is required"},
      {{&key, 0, "127.0.0.1:1", true, {}}, "onion virtual port is out of range"},
      {{&key, 65536, "127.0.0.1:1", true, {}}, "onion virtual port is out of range"},
      {{&key, 443, "127.0.0.1", true, {}}, "onion target must be host:port"},
      {{&key, 443, "127.0.0.1:1,", true, {}}, "onion target must be host:port"},
      {{&key, 443, "127.0.0.1:1 Flags=Detach", true, {}}, "onion target must be host:port"},
      {{&key, 443, "127.0.0.1:1\r\nSIGNAL HALT", true, {}}, "onion target must be host:port"},
      {{&key, 443, "127.0.0.1:1", true, {"AAAA"}}, client_error},
  };
  for (const auto& c : cases) {
    std::string failure = error_of([&] { onion_command(c.request); });
    EXPECT_EQ(failure, c.failure);
    // The blob is the private key as ADD_ONION carries it, and failure texts may end up in logs.
    EXPECT_EQ(failure.find(key.tor_blob()), std::string::npos);
  }
}

TEST(ClientAuthKey, takes_base32_of_32_bytes_in_either_case) {
  std::string key = identity::base32(std::vector<std::uint8_t>(32, 0xa5));
  std::string lower = key;
  // std::tolower takes only values of unsigned char or EOF, hence the inner cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of([&] { validate_client_auth_key(key); }), "");
  EXPECT_EQ(error_of([&] { validate_client_auth_key(lower); }), "");
  // 31 and 33 bytes encode to 50 and 53 characters instead of 52. The last entry keeps the right
  // length but ends in 1, which is not in the base32 alphabet.
  const std::string bad[] = {"", identity::base32(std::vector<std::uint8_t>(31, 1)),
                             identity::base32(std::vector<std::uint8_t>(33, 1)), key + "=",
                             key.substr(0, 51) + "1"};
  for (const auto& text : bad) {
    EXPECT_EQ(error_of([&] { validate_client_auth_key(text); }),
              "client authorization key must be a base32 x25519 public key")
        << text;
  }
}

}  // namespace
}  // namespace quenda::tunnel::tor
