// Admission and the handshake over real sockets: the exact answers to refused upgrade requests,
// how admitted ones are named in the welcome, and the close frames of a bad first message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_support.h"

namespace quenda::bridge::testing {
namespace {

using quenda::testing::exchange_raw;
using quenda::testing::upgrade_request;

// The tests compare the whole reply, so a header added to a refusal would fail them as surely as a
// changed text.
std::string refused(std::string_view text) { return "HTTP/1.1 403 Forbidden\r\n\r\n" + std::string(text); }

const std::string kOriginOrPath = refused("Origem ou caminho recusado.");
const std::string kCredential = refused("Credencial da ponte recusada.");
const std::string kEdgeIdentity = refused("Identidade da borda incompleta.");

// Works on its own copy and appends without replacing: a name present in both lists ends up in the
// result twice.
Headers with(Headers headers, const Headers& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

struct AdmissionCase {
  const char* name;
  std::string target;
  Headers headers;
  std::string expected;  // the exact refusal, or the "auth" of the welcome
};

// The form of `expected` picks the route. A text starting with "HTTP/" is compared with the raw
// reply to a hand-written request; anything else is taken as the "auth" value, which needs a phone
// that completes the upgrade and the hello.
void check(const Bridge& bridge, const AdmissionCase& c) {
  SCOPED_TRACE(c.name);
  if (c.expected.starts_with("HTTP/")) {
    EXPECT_EQ(exchange_raw(bridge.port, upgrade_request(c.target, c.headers)), c.expected);
    return;
  }
  auto phone = std::make_unique<Phone>(bridge.port, quenda::testing::PhoneOptions{c.target, c.headers});
  const auto welcome = nlohmann::json::parse(phone->hello());
  EXPECT_EQ(welcome["auth"], c.expected);
  phone->close();
}

// Runs one table against a bridge that demands a credential and one against an open bridge. Valid
// device headers win over a bearer token when both are sent, and the Origin and path rules hold in
// both modes.
TEST(BridgeAdmissionOverSockets, answers_are_exact_in_both_modes) {
  const Headers token = token_headers();
  const Headers device = device_headers("dev_1", "key-1");
  const std::string secret_one_off = kSecret.substr(0, 42) + (kSecret.back() == 'x' ? "y" : "x");
  // The path rows fix the boundary of "/pty": a query or a further segment after a slash is
  // accepted, but "/ptyx" is not, so a bare prefix comparison would be wrong. The Origin rows
  // carry a valid token, so their refusals can only come from the Origin.
  const std::vector<AdmissionCase> normal = {
      {"root", "/", token, "token"},
      {"pty", "/pty", token, "token"},
      {"pty with a query", "/pty?x=1", token, "token"},
      {"below pty", "/pty/abc", token, "token"},
      {"ptyx", "/ptyx", token, kOriginOrPath},
      {"double slash", "//", token, kOriginOrPath},
      {"a page", "/index.html", token, kOriginOrPath},
      {"vite's origin", "/pty", with(token, {{"Origin", "http://localhost:5173"}}), "token"},
      {"https localhost", "/pty", with(token, {{"Origin", "https://localhost"}}), "token"},
      {"loopback address", "/pty", with(token, {{"Origin", "http://127.1.2.3"}}), "token"},
      {"loopback v6", "/pty", with(token, {{"Origin", "http://[::1]:8080"}}), "token"},
      {"origin with a path", "/pty", with(token, {{"Origin", "http://localhost/app"}}), kOriginOrPath},
      {"origin with a user", "/pty", with(token, {{"Origin", "http://user@localhost"}}), kOriginOrPath},
      {"origin with a query", "/pty", with(token, {{"Origin", "http://localhost/?x=1"}}), kOriginOrPath},
      {"file origin", "/pty", with(token, {{"Origin", "file://"}}), kOriginOrPath},
      {"null origin", "/pty", with(token, {{"Origin", "null"}}), kOriginOrPath},
      {"origin not text", "/pty", with(token, {{"Origin", "http://localhost\xC3\xA9"}}), kOriginOrPath},
      {"another site", "/pty", with(token, {{"Origin", "http://evil.example"}}), kOriginOrPath},
      {"a name below localhost", "/pty", with(token, {{"Origin", "http://localhost.evil.example"}}), kOriginOrPath},
      {"a number for an address", "/pty", with(token, {{"Origin", "http://2130706433"}}), kOriginOrPath},
      {"no credential", "/pty", {}, kCredential},
      {"secret one byte off", "/pty", device_headers("dev_1", "key-1", secret_one_off), kCredential},
      {"secret one byte longer", "/pty", device_headers("dev_1", "key-1", kSecret + "A"), kCredential},
      {"token one byte off", "/pty", {{"Authorization", "Bearer " + secret_one_off}}, kCredential},
      {"token one byte longer", "/pty", {{"Authorization", "Bearer " + kSecret + "A"}}, kCredential},
      {"bearer in lower case", "/pty", {{"Authorization", "bearer " + kSecret}}, kCredential},
      {"device", "/pty", device, "device"},
      {"device and token", "/pty", with(device, token), "device"},
      {"device without its key", "/pty", {{"X-Quenda-Proxy-Secret", kSecret}, {"X-Quenda-Device-Id", "dev_1"}}, kEdgeIdentity},
      {"device key not text", "/pty", device_headers("dev_1", "key\xC3\xA9"), kEdgeIdentity},
  };
  Bridge bridge;
  for (const AdmissionCase& c : normal) check(bridge, c);

  // In open mode a wrong proxy secret counts like none and the phone enters as "open". A right
  // secret with no device key is still refused, because the request then claims a device identity
  // it does not complete. A valid token or device is still named as such, not as "open".
  const std::vector<AdmissionCase> open = {
      {"no credential", "/pty", {}, "open"},
      {"wrong secret", "/pty", device_headers("dev_1", "key-1", secret_one_off), "open"},
      {"token", "/pty", token, "token"},
      {"device", "/", device, "device"},
      {"local page", "/pty", {{"Origin", "http://localhost:5173"}}, "open"},
      {"another site", "/pty", {{"Origin", "http://evil.example"}}, kOriginOrPath},
      {"null origin", "/pty", {{"Origin", "null"}}, kOriginOrPath},
      {"origin not text", "/pty", {{"Origin", "http://\xC3\xA9vil.example"}}, kOriginOrPath},
      {"a page", "/index.html", {}, kOriginOrPath},
      {"device without its key", "/pty", {{"X-Quenda-Proxy-Secret", kSecret}, {"X-Quenda-Device-Id", "dev_1"}}, kEdgeIdentity},
  };
  Bridge open_bridge(open_mode());
  for (const AdmissionCase& c : open) check(open_bridge, c);
}

TEST(BridgeAdmissionOverSockets, requests_that_are_no_websocket_handshake_never_reach_a_session) {
  Bridge bridge;
  // Carries a valid token but no upgrade headers, so the 400 is about the form of the request and
  // not about its credential.
  const std::string plain = "GET /pty HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n";
  EXPECT_EQ(exchange_raw(bridge.port, plain), "HTTP/1.1 400 Bad Request\r\n\r\n");
  std::string old_version = upgrade_request("/pty", token_headers());
  // Swaps the 11 characters "Version: 13". If the request did not contain them, replace() would
  // throw on the npos position and fail the test, so an unchanged request cannot slip through.
  old_version.replace(old_version.find("Version: 13"), 11, "Version: 8");
  EXPECT_EQ(exchange_raw(bridge.port, old_version), "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // A byte the HTTP grammar forbids in a header value (here DEL in the Origin) breaks the head.
  EXPECT_EQ(exchange_raw(bridge.port, upgrade_request("/pty", with(token_headers(), {{"Origin", "http://local\x7fhost"}}))),
            "HTTP/1.1 400 Bad Request\r\n\r\n");
  // Checked after all three requests, so it covers each of them.
  EXPECT_EQ(bridge.sessions->size(), 0u);
}

TEST(BridgeAdmissionOverSockets, an_upgrade_that_never_finishes_is_dropped_at_its_deadline) {
  Bridge bridge(with_timings([](BridgeTimings& t) { t.upgrade = 300ms; }));
  quenda::testing::RawConnection half(bridge.port);
  // The head lacks its closing blank line, so the server keeps waiting for the rest until the
  // shortened 300 ms deadline. The expected empty string means that the connection closed without
  // a byte of answer.
  half.send("GET /pty HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(half.read_until_closed(), std::optional<std::string>(""));
}

TEST(BridgeHandshake, silence_after_the_upgrade_is_refused_after_five_seconds) {
  Bridge bridge;  // the real deadline
  Phone phone(bridge.port, {"/pty", token_headers()});
  const auto started = std::chrono::steady_clock::now();
  const PhoneMessage end = phone.end();
  EXPECT_EQ(end.kind, PhoneMessage::Kind::closed);
  EXPECT_EQ(end.code, 4400);
  EXPECT_EQ(end.data, "Handshake recusado.");
  // The clock starts only after the phone has been constructed, when the server's deadline may
  // already be running. The 100 ms of slack below five seconds allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
}

// Two close codes are told apart: 4400 for a first message that is not a valid hello, and 4426 for
// a valid hello with another version. The reason text is the same for both.
TEST(BridgeHandshake, a_first_message_that_is_no_hello_of_version_one_is_refused) {
  struct Case {
    const char* name;
    std::function<void(Phone&)> send;
    std::uint16_t code;
  };
  // The inner lambda keeps its own copy of the frame, so each stored case stays valid after text()
  // returns.
  auto text = [](std::string frame) { return [frame](Phone& phone) { phone.send_text(frame); }; };
  // The version has to be a number in range before it is compared: 4294967296 is 2^32, one more
  // than 32 unsigned bits hold, and gets 4400, while 2 is readable and gets 4426. A correct hello
  // sent as a binary message is refused too.
  const std::vector<Case> cases = {
      {"a ping", [](Phone& phone) { phone.ping(); }, 4400},
      {"version as text", text(R"({"type":"hello","version":"1"})"), 4400},
      {"negative version", text(R"({"type":"hello","version":-1})"), 4400},
      {"version past 32 bits", text(R"({"type":"hello","version":4294967296})"), 4400},
      {"numeric token", text(R"({"type":"hello","version":1,"token":7})"), 4400},
      {"a call", text(R"({"type":"call","id":1,"cmd":"pty_list"})"), 4400},
      {"not json", text("hello"), 4400},
      {"binary", [](Phone& phone) { phone.send_binary(R"({"type":"hello","version":1})"); }, 4400},
      {"version two", text(R"({"type":"hello","version":2})"), 4426},
  };
  Bridge bridge;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, since the refusal closes the old one. The valid token gets
    // the phone past admission, leaving its first message as the only reason to refuse.
    Phone phone(bridge.port, {"/pty", token_headers()});
    c.send(phone);
    const PhoneMessage end = phone.end();
    EXPECT_EQ(end.kind, PhoneMessage::Kind::closed) << end.data;
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.data, "Handshake recusado.");
  }
  EXPECT_EQ(bridge.sessions->size(), 0u);
}

// Compares the welcome as raw text, so the order of the keys and the explicit nulls are part of
// what is fixed. Names come from what the hooks have stored at the time of the connection.
TEST(BridgeHandshake, welcome_names_the_phone_and_the_desktop_as_stored) {
  Bridge bridge;
  const std::string tail = R"(,"capabilities":["pty"],"features":["terminal-mobile-v1"]})";
  EXPECT_EQ(bridge.phone(token_headers())->next(0ms), std::nullopt);  // nothing but the welcome
  auto welcome_of = [&](const Headers& headers) {
    Phone phone(bridge.port, {"/pty", headers});
    return phone.hello();
  };
  // Nothing is stored yet, so the desktop is null and the device's id stands in for its name.
  EXPECT_EQ(welcome_of(device_headers("dev_1", "key-1")),
            R"({"type":"welcome","version":1,"auth":"device","user":null,"device":{"id":"dev_1","name":"dev_1"},"desktop":null)" + tail);
  // Both changes are made on the running bridge and have to show in the next welcome, without a
  // restart.
  bridge.hooks->set_desktop({{"id", "d_1"}, {"name", "Mesa da sala"}});
  bridge.hooks->upsert_device({{"id", "dev_1"}, {"name", "Pixel"}, {"deviceKey", "key-1"}});
  const std::string desktop = R"("desktop":{"id":"d_1","name":"Mesa da sala"})";
  struct Case {
    const char* name;
    Headers headers;
    std::string device;
    std::string auth;
  };
  // The stored name is used only when id and key both match. With "key-2", dev_1 is still admitted
  // as a device, because the proxy secret decides that, but it is shown as "dev_1" instead of
  // "Pixel".
  const Case cases[] = {
      {"known device", device_headers("dev_1", "key-1"), R"({"id":"dev_1","name":"Pixel"})", "device"},
      {"unknown id", device_headers("dev_2", "key-1"), R"({"id":"dev_2","name":"dev_2"})", "device"},
      {"other key", device_headers("dev_1", "key-2"), R"({"id":"dev_1","name":"dev_1"})", "device"},
      {"token", token_headers(), "null", "token"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(welcome_of(c.headers), R"({"type":"welcome","version":1,"auth":")" + c.auth +
                                         R"(","user":null,"device":)" + c.device + "," + desktop + tail)
        << c.name;
  }
}

}  // namespace
}  // namespace quenda::bridge::testing
