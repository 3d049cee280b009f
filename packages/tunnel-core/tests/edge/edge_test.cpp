// The phone edge reached by the phone simulator over real QUIC: pairing, the phone page, the
// WebSocket proxy to a stand-in bridge, its limits and revocation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/beast/core/string.hpp>
#include <future>

#include "edge/desktop.h"

namespace quenda::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::EdgeDesktop;
using testing::phone::Phone;
using testing::phone::PhoneKey;
using testing::phone::Reply;
using Json = nlohmann::json;

// Gives the error's code and message joined by a space, as the expectations below spell them.
// Parsing runs with exceptions off, so a plain-text body such as a 404 becomes "(no problem) " and
// the body instead of throwing.
std::string problem_of(const Reply& reply) {
  auto body = Json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "(no problem) " + reply.body;
  return body["error"]["code"].get<std::string>() + " " +
         body["error"]["message"].get<std::string>();
}

// Called on successes, refusals and the 101 alike. The policy is matched by its start, since the
// phone page's policy also holds a nonce that differs from what a fixed string could name.
void expect_security_headers(const Reply& reply) {
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(reply.header("Content-Security-Policy").starts_with("default-src 'self'"));
}

// A paired phone's open session and the token it was given.
struct PairedPhone {
  std::shared_ptr<PhoneKey> key;
  std::string token;
  std::string device_id;
  std::unique_ptr<Phone> phone;
};

// Puts the key straight into the registry, without a pairing request, and then connects with that
// same key. The order matters: registered first, the phone arrives as a known device and not as
// one that still has to pair.
PairedPhone paired_phone(EdgeDesktop& desktop) {
  PairedPhone paired;
  paired.key = PhoneKey::ed25519();
  auto registered = desktop.pair(*paired.key);
  paired.token = registered.token;
  paired.device_id = registered.device.id;
  paired.phone = desktop.connect(paired.key);
  return paired;
}

// Opens /pty with the token; the reply and the stream it came on.
std::pair<std::optional<Reply>, std::int64_t> open_socket(
    Phone& phone, const std::string& token,
    std::vector<std::pair<std::string, std::string>> extra = {}) {
  // Each call takes a new stream, because a stream that has switched to WebSocket can carry no
  // further HTTP request. Callers keep the stream number to read from the socket or to close it.
  auto stream = phone.open_stream('D');
  auto reply = testing::phone::exchange(phone, stream, testing::upgrade_request(token, extra));
  return {reply, stream};
}

// Follows one phone over a single connection, from an unregistered key to a running WebSocket.
// Each step depends on the one before: pairing yields the token and device id, and these are what
// the upgrade and the bridge's headers are checked against.
TEST(Edge, scanned_code_pairs_the_phone_which_then_loads_its_page_and_keeps_a_websocket) {
  EdgeDesktop desktop;
  auto code = testing::decode_code(desktop.open_pairing());
  ASSERT_EQ(code["c"][0]["t"], "lan");
  auto key = PhoneKey::ed25519();
  auto phone = desktop.connect(key);
  ASSERT_TRUE(phone->handshake_completed());

  auto stream = phone->open_stream('D');
  auto reply = testing::phone::exchange(
      *phone, stream, testing::post_pair(testing::pair_body(code, key->key_text)));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  expect_security_headers(*reply);
  EXPECT_EQ(reply->header("Cache-Control"), "no-store");
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  // Looking the device up by the phone's key shows that the pairing reached the registry, and
  // gives the id the reply must name.
  auto device = desktop.registry->get(desktop.registry->registered_key(key->key_text));
  ASSERT_TRUE(device);
  auto answer = Json::parse(reply->body);
  std::string token = answer["token"];
  // Compared as text, which also fixes the order of the keys and the final newline. The token and
  // the issue time vary by run, so they come from the reply. The test's reach leaves its public
  // key empty, yet the reply must hold the desktop's key there.
  std::string expected = "{\"deviceId\":\"" + device->id + "\",\"desktop\":{\"id\":\"" +
                         desktop.keys->id() + "\",\"name\":\"pc\",\"publicKey\":\"" +
                         desktop.keys->public_key_text() + "\"},\"issuedAt\":\"" +
                         answer["issuedAt"].get<std::string>() + "\",\"reach\":{\"onion\":\"" +
                         desktop.onion + "\",\"publicKey\":\"" + desktop.keys->public_key_text() +
                         "\",\"candidates\":[{\"t\":\"lan\",\"a\":\"192.168.1.5:4740\"}]},"
                         "\"token\":\"" +
                         token + "\"}\n";
  EXPECT_EQ(reply->body, expected);
  // A time such as 2026-03-01T10:00:00Z has 20 characters; fractions or a numeric offset would
  // make it longer.
  EXPECT_EQ(answer["issuedAt"].get<std::string>().size(), 20u) << "whole seconds in UTC";
  auto completed = desktop.events.wait("pair.completed");
  ASSERT_TRUE(completed);
  // The open session itself is promoted, which is why the next request can load the page without a
  // new connection.
  EXPECT_EQ((*completed)["promoted"], true);
  EXPECT_EQ((*completed)["pairId"], code["pid"]);
  EXPECT_EQ((*completed)["transport"], "direct");

  // Sent on the stream that carried the pairing, so it must still be usable after that reply.
  auto page = testing::phone::exchange(*phone, stream, testing::phone::request_text("GET", "/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  expect_security_headers(*page);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body.find("__QUENDA_STYLE_NONCE__"), std::string::npos);
  // Skips the seven characters of nonce=" and reads up to the closing quote. The value must be the
  // one named in the policy header, or a browser would block the page's inline style.
  auto nonce_at = page->body.find("nonce=\"") + 7;
  std::string nonce = page->body.substr(nonce_at, page->body.find('"', nonce_at) - nonce_at);
  EXPECT_EQ(nonce.size(), 22u);
  EXPECT_NE(page->header("Content-Security-Policy").find("style-src 'self' 'nonce-" + nonce + "'"),
            std::string::npos);
  EXPECT_EQ(page->header("Content-Security-Policy").find("unsafe-inline"), std::string::npos);

  // The bridge sends a first frame together with its 101.
  std::string hello = testing::phone::encode_frame({2, true, "welcome"}, false);
  desktop.bridge.send_with_switch(hello);
  // The phone sends a device id of its own, in another letter case, along with credentials and
  // forwarding headers. The checks below expect none of these values at the bridge.
  auto [switched, socket] = open_socket(*phone, token,
                                        {{"X-QUENDA-DEVICE-ID", "dev_someone_else_entirely_"},
                                         {"authorization", "Basic eA=="},
                                         {"X-Forwarded-For", "10.1.1.1"},
                                         {"Forwarded", "for=10.1.1.1"}});
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 101) << switched->body;
  expect_security_headers(*switched);
  // The token was issued moments ago, so no replacement is due.
  EXPECT_FALSE(switched->has("X-Quenda-Token-Next"));
  ASSERT_TRUE(desktop.bridge.wait_upgrades(1));
  auto upgrade = desktop.bridge.upgrades().at(0);
  EXPECT_EQ(upgrade.target, "/pty");
  std::vector<std::pair<std::string, std::string>> identity;
  for (const auto& [name, value] : upgrade.headers) {
    // The prefix has nine characters and is matched in any letter case, so a device id header
    // passed on from the phone would be collected too and spoil the comparison.
    if (name.size() > 9 && boost::beast::iequals(name.substr(0, 9), "x-quenda-")) {
      identity.emplace_back(name, value);
    }
  }
  std::vector<std::pair<std::string, std::string>> contract{
      {"X-Quenda-Proxy-Secret", "bridge-secret-of-the-test-0123456789abcdefgh"},
      {"X-Quenda-Device-Id", device->id},
      {"X-Quenda-Device-Key", key->key_text},
      {"X-Quenda-Transport", "direct"}};
  // An exact list comparison: it fails on a missing, repeated, reordered or additional identity
  // header, and on different spelling of a name.
  EXPECT_EQ(identity, contract);
  EXPECT_TRUE(upgrade.values("Authorization").empty());
  EXPECT_TRUE(upgrade.values("X-Forwarded-For").empty());
  EXPECT_TRUE(upgrade.values("Forwarded").empty());
  EXPECT_EQ(upgrade.values("Sec-WebSocket-Protocol"), std::vector<std::string>{"quenda.v1"});
  EXPECT_EQ(upgrade.values("Origin"), std::vector<std::string>{"https://phone.quenda"});
  EXPECT_EQ(upgrade.values("Host"), std::vector<std::string>{desktop.bridge.url().substr(7)});
  // The token travels from the phone to the edge and must end there, whatever header might carry
  // it.
  for (const auto& [name, value] : upgrade.headers) {
    EXPECT_EQ(value.find(token), std::string::npos) << name << " carries the token";
  }
  EXPECT_TRUE(desktop.events.wait("session.opened"));

  // Bytes that came in behind the 101's headers. The welcome frame may already be among them, so
  // reading starts here and the same buffer is passed on to the echo, or frames would be lost
  // between the two.
  std::string pending = switched->rest;
  EXPECT_EQ(testing::phone::read_payload(*phone, socket, pending, 7), "welcome");
  std::string sent(1 << 20, '\0');
  // The first term alone repeats every 256 bytes; the second shifts it after each 997. Bytes 0 and
  // 1024 would both be 0, but the second becomes 1, so a lost or swapped block shows up.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 997);
  auto echoed = testing::phone::echo_through(*phone, socket, pending, sent);
  ASSERT_EQ(echoed.size(), sent.size());
  // Compares inside EXPECT_TRUE so that a failure doesn't print both mebibytes.
  EXPECT_TRUE(echoed == sent) << "a mebibyte each way, byte for byte";

  // Ends the phone's side of the stream without a WebSocket close frame; the edge must still
  // report an ordinary close.
  phone->send(socket, "", true);
  auto closed = desktop.events.wait("session.closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "closed");
}

struct Refusal {
  const char* name;
  // Builds the request at run time, because the pairing code and the connection's key exist only
  // once the desktop and phone are running.
  std::function<std::string(const Json& code, const std::string& key)> request;
  int status;
  const char* problem;  // code and message, or "" for a refusal without a problem body
};

// All cases use the one code, each with a new phone and key because a refused session gets closed.
// The pairing at the end would fail if a refusal had used the code up.
TEST(Edge, pairing_refusals_say_what_failed_and_spend_no_code) {
  std::string long_name(49, 'n');
  std::vector<Refusal> cases{
      {"body over 16 KiB",
       [](const Json&, const std::string&) { return testing::post_pair(std::string(16385, ' ')); },
       400, "payload_invalid A solicitação de pareamento é inválida."},
      {"unknown key in the device",
       [](const Json& code, const std::string& key) {
         auto body = Json::parse(testing::pair_body(code, key));
         body["device"]["color"] = "red";
         return testing::post_pair(body.dump());
       },
       400, "payload_invalid A solicitação de pareamento é inválida."},
      {"repeated key",
       [](const Json& code, const std::string& key) {
         std::string body = testing::pair_body(code, key);
         // Added as text right after the opening brace, since a parsed object can't hold the same
         // key twice.
         body.insert(1, "\"v\":2,");
         return testing::post_pair(body);
       },
       400, "payload_invalid A solicitação de pareamento é inválida."},
      {"version 1",
       [](const Json& code, const std::string& key) {
         auto body = Json::parse(testing::pair_body(code, key));
         body["v"] = 1;
         return testing::post_pair(body.dump());
       },
       400, "payload_invalid A solicitação de pareamento é inválida."},
      {"trailing object",
       [](const Json& code, const std::string& key) {
         return testing::post_pair(testing::pair_body(code, key) + " {}");
       },
       400, "payload_invalid A solicitação de pareamento contém dados adicionais."},
      {"another key than the connection's",
       [](const Json& code, const std::string&) {
         // A well-formed key, but freshly made and so not the one this connection was set up with.
         return testing::post_pair(testing::pair_body(code, PhoneKey::ed25519()->key_text));
       },
       403, "pair_key_mismatch A chave do aparelho não confere com a conexão segura."},
      {"device name too long",
       [long_name](const Json& code, const std::string& key) {
         return testing::post_pair(testing::pair_body(code, key, long_name));
       },
       400, "payload_invalid A solicitação de pareamento é inválida."},
      {"wrong secret",
       [](const Json& code, const std::string& key) {
         auto body = Json::parse(testing::pair_body(code, key));
         body["secret"] = std::string(43, 'A');
         return testing::post_pair(body.dump());
       },
       401, "pair_secret_mismatch "},
      {"unknown pair id",
       [](const Json& code, const std::string& key) {
         auto body = Json::parse(testing::pair_body(code, key));
         body["pairId"] = "p_AAAAAAAAAAA";
         return testing::post_pair(body.dump());
       },
       404, "pair_unknown "},
  };
  // Every phone of the test comes from one host: the rate limit is the next test's.
  edge::Timing timing;
  // Nine refusals and the final pairing make ten attempts from one host, twice the five that a
  // full window allows. With a window of a millisecond, earlier attempts have run out by the time
  // the next arrives.
  timing.rate_window = 1ms;
  EdgeDesktop desktop({false, timing});
  auto code = testing::decode_code(desktop.open_pairing());
  for (const auto& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    auto key = PhoneKey::ed25519();
    auto phone = desktop.connect(key);
    ASSERT_TRUE(phone->handshake_completed());
    auto stream = phone->open_stream('D');
    auto reply = testing::phone::exchange(*phone, stream, refusal.request(code, key->key_text));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, refusal.status);
    // Matched by prefix, so entries that end in a space after the code check the code and leave
    // the message open.
    EXPECT_TRUE(problem_of(*reply).starts_with(refusal.problem)) << problem_of(*reply);
    EXPECT_EQ(reply->header("Connection"), "close") << "a restricted session is let go";
    expect_security_headers(*reply);
    // Waiting here also frees the place of this restricted session before the next phone connects.
    EXPECT_TRUE(phone->wait_closed(10s)) << "and closed a moment later";
  }
  auto failed = desktop.events.named("pair.failed");
  // One event for each refusal, so none goes unreported and none is reported twice.
  ASSERT_EQ(failed.size(), cases.size());
  // The oversized body comes first in the table. No pair id is taken from it, so the event carries
  // an empty one.
  EXPECT_EQ(failed[0].data,
            (nlohmann::ordered_json{
                {"code", "payload_invalid"}, {"pairId", ""}, {"transport", "direct"}}));

  {
    // A phone with an unregistered key can connect while a code is open, but gets no page until it
    // has paired.
    auto phone = desktop.connect(PhoneKey::ed25519());
    auto page = testing::phone::exchange(*phone, phone->open_stream('D'),
                                         testing::phone::request_text("GET", "/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 401);
    EXPECT_EQ(problem_of(*page),
              "pair_required Pareie este celular com o computador antes de continuar.");
  }

  // None of them spent the code: the right request still pairs.
  auto key = PhoneKey::ed25519();
  auto phone = desktop.connect(key);
  auto reply = testing::phone::exchange(
      *phone, phone->open_stream('D'), testing::post_pair(testing::pair_body(code, key->key_text)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
}

// Attempts count against the host even when they fail and even though each comes with a new key
// and connection.
TEST(Edge, sixth_pairing_of_one_host_within_the_window_is_refused_until_the_window_ends) {
  // Shared and atomic because the edge reads it through its clock on pool threads while the test
  // changes it.
  auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);
  edge::Timing timing;
  // Time moves only when the test sets it. All six attempts happen at second 0, so a slow run
  // can't let the window pass early; the later jump to 60 ends it at once.
  timing.rate_clock = [start = std::chrono::steady_clock::now(), elapsed] {
    return start + std::chrono::seconds(elapsed->load());
  };
  EdgeDesktop desktop({false, timing});
  auto code = testing::decode_code(desktop.open_pairing());
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto key = PhoneKey::ed25519();
    auto phone = desktop.connect(key);
    auto reply = testing::phone::exchange(*phone, phone->open_stream('D'),
                                          testing::post_pair(testing::pair_body(code, "x")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    // At most four restricted sessions are let in at once; the desktop closes each failed one.
    EXPECT_TRUE(phone->wait_closed(10s));
  }
  {
    // Right in every respect but the count, so the limit alone can refuse it.
    auto key = PhoneKey::ed25519();
    auto phone = desktop.connect(key);
    auto reply =
        testing::phone::exchange(*phone, phone->open_stream('D'),
                                 testing::post_pair(testing::pair_body(code, key->key_text)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429) << "the sixth attempt of one host within the window";
    EXPECT_EQ(problem_of(*reply),
              "pair_rate_limited Muitas tentativas de pareamento. Gere um novo código e tente "
              "novamente.");
  }
  *elapsed = 60;  // the window of the first attempt has run out
  auto key = PhoneKey::ed25519();
  auto phone = desktop.connect(key);
  auto reply = testing::phone::exchange(
      *phone, phone->open_stream('D'), testing::post_pair(testing::pair_body(code, key->key_text)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << "an old window is dropped: " << reply->body;
}

// Files in the folder are served by name, but what can't be served is answered in two ways: some
// paths get a 404, others the phone page. The table fixes which is which, and the requests after
// it cover whole files, caching, ranges and methods.
TEST(Edge, static_files_stay_inside_the_folder_and_answer_ranges_and_revalidation) {
  EdgeDesktop desktop;
  auto paired = paired_phone(desktop);
  auto& phone = *paired.phone;
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret.txt", "outside");
  // Two links lead out of the folder, one at the top and one under assets. Neither may give the
  // outside text, yet the first falls back to the page and the second is a 404.
  std::filesystem::create_symlink(outside.path() / "secret.txt", desktop.site.path() / "out.txt");
  std::filesystem::create_symlink(outside.path() / "secret.txt",
                                  desktop.site.path() / "assets" / "out.js");
  testing::write_file(desktop.site.path() / ".env", "TOKEN=1");
  // 1004 bytes: b at positions 0 to 999 and "tail" at 1000 to 1003. The length and range checks
  // below rely on this.
  testing::write_file(desktop.site.path() / "assets" / "big.bin", std::string(1000, 'b') + "tail");
  ::mkfifo((desktop.site.path() / "assets" / "pipe.js").c_str(), 0600);

  struct Case {
    std::string target;
    int status;
    std::string body;  // "page" for the phone page
  };
  // Under /assets/ and /api/ a missing target is a 404, so a script request never receives HTML;
  // /terminals/3 and a bare /api get the page. A doubled slash is accepted, a "." segment isn't.
  // The pipe must be refused promptly, as opening one for reading normally blocks until a writer
  // appears.
  std::vector<Case> cases{
      {"/.env", 404, "404 page not found\n"},
      {"/assets/%2e%2e/.env", 404, "404 page not found\n"},
      {"/%2e%2e/etc/passwd", 404, "404 page not found\n"},
      {"/assets\\app.js", 404, "404 page not found\n"},
      {"/app%00.js", 404, "404 page not found\n"},
      {"/bad%zzescape", 404, "404 page not found\n"},
      {"/assets/out.js", 404, "404 page not found\n"},
      {"/assets/missing.js", 404, "404 page not found\n"},
      {"/assets/pipe.js", 404, "404 page not found\n"},
      {"/api/other", 404, "404 page not found\n"},
      {"/out.txt", 200, "page"},
      {"/terminals/3", 200, "page"},
      {"/api", 200, "page"},
      {"/assets/./app.js", 404, "404 page not found\n"},
      {"/assets//app.js", 200, "console.log('phone');\n"},
  };
  // One stream serves the whole table, so every answer, refusals included, must leave it ready for
  // another request.
  auto stream = phone.open_stream('D');
  for (const auto& item : cases) {
    SCOPED_TRACE(item.target);
    auto reply =
        testing::phone::exchange(phone, stream, testing::phone::request_text("GET", item.target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, item.status);
    expect_security_headers(*reply);
    if (item.body == "page") {
      // Only the end is compared, because the nonces earlier in the page are filled in by the
      // edge.
      EXPECT_TRUE(reply->body.ends_with("phone page"));
      EXPECT_EQ(reply->header("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(reply->body, item.body);
    }
  }

  // Files of several pieces or of none arrive whole, and the stream serves the next request.
  for (std::size_t size : {std::size_t{0}, std::size_t{(600 << 10) + 7}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The shift binds tighter than the exclusive or, so the pattern changes every 512 bytes: byte
    // 0 is 0 and byte 512 is 1. The larger file has 614407 bytes, and a piece lost or out of place
    // would differ.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 ^ i >> 9);
    // Both rounds write the same name, so the second must be read from disk and not repeated from
    // the empty first.
    testing::write_file(desktop.site.path() / "assets" / "sized.bin", bytes);
    auto whole = testing::phone::exchange(
        phone, stream, testing::phone::request_text("GET", "/assets/sized.bin"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Content-Length"), std::to_string(size));
    EXPECT_TRUE(whole->body == bytes) << whole->body.size();
  }

  auto asset = testing::phone::exchange(phone, stream,
                                        testing::phone::request_text("GET", "/assets/app.js"));
  ASSERT_TRUE(asset);
  // 31536000 seconds are 365 days. The phone page is no-store instead, as it is made with its own
  // nonce.
  EXPECT_EQ(asset->header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(asset->header("Content-Type"), "text/javascript; charset=utf-8");
  // Kept to be sent back below as If-Modified-Since.
  std::string modified = asset->header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  // The final argument marks a reply without a body. Content-Length still states the file's 1004
  // bytes, and a reader that trusted it would wait for bytes that never come.
  auto head = testing::phone::exchange(
      phone, stream, testing::phone::request_text("HEAD", "/assets/big.bin"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "1004");
  EXPECT_EQ(head->body, "");

  // From 998 to the end are six bytes: the last two b and then "tail".
  auto range = testing::phone::exchange(
      phone, stream,
      testing::phone::request_text("GET", "/assets/big.bin", {{"Range", "bytes=998-"}}));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->header("Content-Range"), "bytes 998-1003/1004");
  EXPECT_EQ(range->body, "bbtail");

  // Starts beyond the last position, 1003, so no part of the file can satisfy it.
  auto past = testing::phone::exchange(
      phone, stream,
      testing::phone::request_text("GET", "/assets/big.bin", {{"Range", "bytes=5000-"}}));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);

  // The date is the file's own, so it counts as unchanged and no body is sent.
  auto again = testing::phone::exchange(
      phone, stream,
      testing::phone::request_text("GET", "/assets/app.js", {{"If-Modified-Since", modified}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");

  auto health =
      testing::phone::exchange(phone, stream, testing::phone::request_text("GET", "/api/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"desktop\":{\"id\":\"" + desktop.keys->id() +
                              "\",\"name\":\"pc\"},\"service\":\"quenda\",\"status\":\"ok\"}\n");
  auto health_head = testing::phone::exchange(
      phone, stream, testing::phone::request_text("HEAD", "/api/health"), true);
  ASSERT_TRUE(health_head);
  EXPECT_EQ(health_head->status, 200);
  EXPECT_EQ(health_head->header("Content-Type"), "application/json");

  // These targets exist, but not for these methods, so the answer is a 405 with an empty body and
  // not the 404 text.
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"POST", "/api/health"}, {"DELETE", "/"}, {"GET", "/pair"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto reply =
        testing::phone::exchange(phone, stream, testing::phone::request_text(method, target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 405);
    EXPECT_EQ(reply->body, "");
  }
}

TEST(Edge, approval_waits_for_the_desktop_and_a_closed_session_leaves_the_code_unspent) {
  edge::Timing timing;
  // Long enough for the test to answer or disconnect in the other cases, short enough for the
  // silent case to run out quickly.
  timing.approval = 1500ms;
  EdgeDesktop desktop({true, timing});
  auto code = testing::decode_code(desktop.open_pairing());

  struct Case {
    const char* name;
    std::optional<bool> decision;  // none: the desktop stays silent
    int status;
    const char* problem;
  };
  std::vector<Case> cases{
      {"deny", false, 403, "pair_denied O computador não aprovou este pareamento."},
      {"silence", std::nullopt, 403, "pair_timeout O computador não aprovou este pareamento."},
  };
  // Counts the requests so far and is raised before each wait, so a wait can't be met by an
  // earlier round's event: denial waits for the first, silence the second, the closed phone the
  // third and the approval the fourth.
  std::size_t requested = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto key = PhoneKey::ed25519();
    auto phone = desktop.connect(key);
    auto stream = phone->open_stream('D');
    // Sent without waiting for the reply, which comes only after the desktop has decided or the
    // time has run out.
    phone->send(stream, testing::post_pair(testing::pair_body(code, key->key_text)));
    auto asked = desktop.events.wait("pair.requested", ++requested);
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["pairId"], code["pid"]);
    EXPECT_EQ((*asked)["code"].get<std::string>().size(), 4u);
    // Resolved only after the event has been seen, when the request is known to have reached the
    // desktop.
    if (item.decision) desktop.approvals.resolve(code["pid"], *item.decision);
    auto reply = testing::phone::read_reply(*phone, stream);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, item.status);
    EXPECT_EQ(problem_of(*reply), item.problem);
  }

  {
    auto key = PhoneKey::ed25519();
    auto phone = desktop.connect(key);
    auto stream = phone->open_stream('D');
    phone->send(stream, testing::post_pair(testing::pair_body(code, key->key_text)));
    ASSERT_TRUE(desktop.events.wait("pair.requested", ++requested));
    // The phone leaves while the desktop is still being asked. No reply can reach it, so the
    // outcome is read from the events.
    phone->close();
    ASSERT_TRUE(testing::eventually([&] {
      // Searches every failure for its code, since the earlier refusals may have left entries of
      // the same name.
      for (const auto& event : desktop.events.named("pair.failed")) {
        if (event.data["code"] == "pair_session_closed") return true;
      }
      return false;
    }));
  }

  auto key = PhoneKey::ed25519();
  auto phone = desktop.connect(key);
  auto stream = phone->open_stream('D');
  phone->send(stream, testing::post_pair(testing::pair_body(code, key->key_text)));
  ASSERT_TRUE(desktop.events.wait("pair.requested", ++requested));
  desktop.approvals.resolve(code["pid"], true);
  auto reply = testing::phone::read_reply(*phone, stream);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << "the code survived every refusal: " << reply->body;
}

// Four phones with two sockets each fill all eight places, while the fifth holds none.
TEST(Edge, sockets_are_limited_per_device_and_in_all_and_a_close_frees_a_slot) {
  EdgeDesktop desktop;
  std::vector<PairedPhone> phones;
  for (int i = 0; i < 5; ++i) phones.push_back(paired_phone(desktop));
  std::vector<std::int64_t> first_streams;
  for (int i = 0; i < 4; ++i) {
    for (int socket = 0; socket < 2; ++socket) {
      auto [reply, stream] = open_socket(*phones[i].phone, phones[i].token);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 101) << i << " " << socket;
      // Keeps one stream for each phone, so that index 0 can later be closed for phone 0.
      if (socket == 0) first_streams.push_back(stream);
    }
  }
  auto [third, third_stream] = open_socket(*phones[0].phone, phones[0].token);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429) << "a device's third socket";
  EXPECT_EQ(problem_of(*third),
            "socket_limit Este computador atingiu o limite de conexões móveis.");
  // This phone has no socket of its own, so only the total of eight can be the reason for its
  // refusal.
  auto [ninth, ninth_stream] = open_socket(*phones[4].phone, phones[4].token);
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->status, 429) << "the ninth in all";

  phones[0].phone->send(first_streams[0], "", true);
  // The edge frees the place on its own threads; trying again before this event could still find
  // all eight taken.
  ASSERT_TRUE(desktop.events.wait("session.closed"));
  auto [freed, freed_stream] = open_socket(*phones[4].phone, phones[4].token);
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->status, 101) << "the closed socket's slot is free again";
}

// Token age is measured on the registry's clock, which the test moves, so no real waiting is
// involved.
TEST(Edge, a_token_works_only_over_its_own_device_and_rotates_once_it_is_old) {
  EdgeDesktop desktop;
  auto a = paired_phone(desktop);
  auto b = paired_phone(desktop);

  // The token is valid, but the connection belongs to b's key. That is a 403 for the mismatch,
  // while the empty token below is a 401.
  auto [crossed, crossed_stream] = open_socket(*b.phone, a.token);
  ASSERT_TRUE(crossed);
  EXPECT_EQ(crossed->status, 403);
  EXPECT_EQ(problem_of(*crossed),
            "device_identity_mismatch A identidade desta conexão não "
            "corresponde ao dispositivo.");
  auto [none, none_stream] = open_socket(*a.phone, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(problem_of(*none), "device_unauthorized O token deste dispositivo não foi aceito.");
  // This request carries no token either, yet the answer is about the missing upgrade, so that
  // check comes first.
  auto plain = testing::phone::exchange(*a.phone, a.phone->open_stream('D'),
                                        testing::phone::request_text("GET", "/pty"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(problem_of(*plain), "upgrade_required Esta rota exige uma conexão WebSocket.");

  desktop.bridge.refuse(true);
  // A jump of 31 days is enough to make the token due for rotation, as the registry confirms
  // below.
  desktop.clock.advance(std::chrono::hours(24 * 31));
  auto [refused, refused_stream] = open_socket(*a.phone, a.token);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << "the bridge's refusal passes unchanged";
  EXPECT_EQ(refused->body, "Credencial da ponte recusada.");
  // No new token may be issued here. If the refusal had changed it, the phone would never have
  // been told the new one.
  EXPECT_FALSE(refused->has("X-Quenda-Token-Next"));
  expect_security_headers(*refused);
  // The requests before this one failed at the edge, so this event belongs to the upgrade that the
  // bridge refused.
  auto closed = desktop.events.wait("session.closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "closed");
  EXPECT_TRUE(desktop.registry->token_rotation_due(a.device_id)) << "a refusal rotates nothing";

  desktop.bridge.refuse(false);
  auto [rotated, rotated_stream] = open_socket(*a.phone, a.token);
  ASSERT_TRUE(rotated);
  ASSERT_EQ(rotated->status, 101);
  // The new token names the device between its prefix and the last part, and arrives in the 101's
  // headers, the only HTTP reply this stream gives.
  std::string next = rotated->header("X-Quenda-Token-Next");
  EXPECT_TRUE(next.starts_with("qdt1." + a.device_id + "."));
  EXPECT_NE(next, a.token);
  // A phone that lost the previous reply can still get in with the old token. This is the device's
  // second open socket and so within the limit of two; the refused one holds no place. Rotation
  // has just happened, so no further token is offered.
  auto [old_token, old_stream] = open_socket(*a.phone, a.token);
  ASSERT_TRUE(old_token);
  EXPECT_EQ(old_token->status, 101) << "the previous token still works for a while";
  EXPECT_FALSE(old_token->has("X-Quenda-Token-Next"));
}

// Covers both ways a revocation ends: the first phone closes its socket in time, the second never
// does and is cut off.
TEST(Edge, revocation_waits_briefly_for_sockets_then_closes_sessions_and_what_is_left) {
  EdgeDesktop desktop;
  auto quick = paired_phone(desktop);
  auto [reply, stream] = open_socket(*quick.phone, quick.token);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 101);
  // The phone closes its socket as soon as it hears of the revocation.
  auto revoked = std::async(std::launch::async,
                            [&] { return desktop.run(desktop.edge->revoke(quick.device_id)); });
  // The change is announced while the revocation is still waiting, which gives the phone its
  // chance to close first.
  ASSERT_TRUE(desktop.events.wait("devices.changed"));
  quick.phone->send(stream, "", true);
  auto result = revoked.get();
  // Counts sockets that had to be closed by the edge. The phone had ended its own, so there are
  // none, but its session was still open and is counted.
  EXPECT_EQ(result.sockets, 0);
  EXPECT_EQ(result.sessions, 1);

  // A new device, since the first one's registration is gone.
  auto held = paired_phone(desktop);
  auto [held_reply, held_stream] = open_socket(*held.phone, held.token);
  ASSERT_TRUE(held_reply);
  ASSERT_EQ(held_reply->status, 101);
  // Nothing closes this socket, so the call waits out its grace time and can run on the test's own
  // thread.
  auto counted = desktop.run(desktop.edge->revoke(held.device_id));
  EXPECT_EQ(counted.sockets, 1);
  EXPECT_EQ(counted.sessions, 1);
  auto ended = held.phone->wait_closed(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 261u);
  ASSERT_TRUE(
      testing::eventually([&] { return desktop.events.named("session.closed").size() == 2; }));
  // Events keep their order: index 0 is the first phone's ordinary close, index 1 the socket that
  // the revocation ended.
  EXPECT_EQ(desktop.events.named("session.closed")[1].data["reason"], "revoked");

  // An unknown id is an error, not a revocation with zero counts; run passes the coroutine's
  // exception on to the test.
  EXPECT_THROW(desktop.run(desktop.edge->revoke("dev_unknown")), std::runtime_error);
}

}  // namespace
}  // namespace quenda::tunnel
