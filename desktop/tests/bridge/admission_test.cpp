// The pieces of admission that need no socket: which Origins count as this computer's pages, the
// header-byte rule on request heads no HTTP parser would let through, and the comparison of secrets.
#include "bridge/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenda::bridge {
namespace {

// The check is on the exact text of an origin: lower-case http or https, a loopback host, an
// optional port from 1 to 65535 and at most one closing slash.
TEST(BridgeAdmission, only_the_serialised_origins_of_local_pages_pass) {
  for (const char* origin : {"http://localhost", "https://localhost", "http://localhost:5173", "http://localhost/",
                             "https://localhost:443/", "http://127.0.0.1", "http://127.1.2.3", "http://127.255.255.255:1",
                             "http://127.0.0.1:65535", "http://[::1]", "http://[::1]:8080", "https://[::1]/"}) {
    EXPECT_TRUE(is_loopback_origin(origin)) << origin;
  }
  for (const char* origin :
       {"null", "", "file://", "file:///home", "ws://localhost", "HTTP://localhost", "http://LOCALHOST",
        "http://localhost.", "http://localhost.evil.example", "http://evil.example", "http://user@localhost",
        "http://user:pw@localhost", "http://localhost/app", "http://localhost//", "http://localhost?x=1",
        "http://localhost#a", "http://localhost:", "http://localhost:65536", "http://localhost:08080",
        "http://localhost:0", "http://localhost:80a", "http://2130706433", "http://127.1", "http://127.0.0.1.",
        "http://127.00.0.1", "http://0127.0.0.1", "http://127.0.0.256", "http://128.0.0.1", "http://10.0.0.1",
        "http://[::ffff:127.0.0.1]", "http://[0:0:0:0:0:0:0:1]", "http://[::1", "http://::1", "http://[::1]x",
        "http:/localhost", "http//localhost", " http://localhost"}) {
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;
  }
}

// A request head as admission sees it, built without a parser, so header values may hold bytes a
// parser refuses before admission is reached.
UpgradeRequest request_with(std::vector<std::pair<std::string, std::string>> headers) {
  UpgradeRequest request;
  request.method(boost::beast::http::verb::get);
  request.target("/pty");
  request.version(11);
  // set() replaces an earlier field of the same name, so a list that repeats a header would keep
  // only the last value.
  for (const auto& [name, value] : headers) request.set(name, value);
  return request;
}

// A value with a forbidden byte is dropped as a whole, not trimmed, and what follows depends on
// the header. A device id or key then leaves the identity incomplete, and a proxy secret leaves
// the bearer token to decide. An Origin is the exception: it counts as "null" and is refused,
// where a missing one would be let through.
TEST(BridgeAdmission, header_values_outside_visible_ascii_count_as_missing) {
  const std::string secret(43, 's');
  const std::string del(1, '\x7f');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool open_bridge;
    std::optional<Refusal> expected;
    std::string_view kind;
  };
  // The line feed and the second Origin row run in open mode, showing that an open bridge does not
  // relax these refusals. The tab row marks the one control character the rule lets pass.
  const Case cases[] = {
      {"a device key with DEL", {{"X-Quenda-Proxy-Secret", secret}, {"X-Quenda-Device-Id", "d"},
                                 {"X-Quenda-Device-Key", "k" + del}}, false, Refusal::edge_identity, ""},
      {"a device id with a line feed", {{"X-Quenda-Proxy-Secret", secret}, {"X-Quenda-Device-Id", "d\n"},
                                        {"X-Quenda-Device-Key", "k"}}, true, Refusal::edge_identity, ""},
      {"an Origin with DEL counts as null", {{"Origin", "http://localhost" + del}, {"Authorization", "Bearer " + secret}},
       false, Refusal::origin_or_path, ""},
      {"an Origin with DEL in open mode", {{"Origin", "http://localhost" + del}}, true, Refusal::origin_or_path, ""},
      {"a secret with DEL is no secret", {{"X-Quenda-Proxy-Secret", secret + del}, {"Authorization", "Bearer " + secret}},
       false, std::nullopt, "token"},
      {"a tab is allowed", {{"X-Quenda-Proxy-Secret", secret}, {"X-Quenda-Device-Id", "d\tx"},
                            {"X-Quenda-Device-Key", "k"}}, false, std::nullopt, "device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionRecord record;
    EXPECT_EQ(admit_bridge_request(request_with(c.headers), {secret, c.open_bridge}, record), c.expected);
    // An empty `expected` means admitted. Only then is the kind compared, so the refused rows
    // leave it as "".
    if (!c.expected) {
      EXPECT_EQ(record.kind, c.kind);
    }
  }
}

TEST(BridgeAdmission, secrets_match_only_when_equal_in_length_and_every_byte) {
  const std::string secret(43, 'a');
  EXPECT_TRUE(same_secret(secret, secret));
  // Same length with only the 43rd byte different, so a comparison that stopped early would miss
  // it.
  EXPECT_FALSE(same_secret(secret.substr(0, 42) + "b", secret));
  EXPECT_FALSE(same_secret(secret + "a", secret));
  EXPECT_FALSE(same_secret(secret.substr(0, 42), secret));
  // The extra zero byte makes the length 44; a comparison of C strings would stop before it and
  // call the two equal.
  EXPECT_FALSE(same_secret(secret + std::string(1, '\0'), secret));
  EXPECT_FALSE(same_secret("", secret));
  // Two empty strings are equal: the function compares and does not judge whether a secret has
  // been set.
  EXPECT_TRUE(same_secret("", ""));
}

TEST(BridgeAdmission, wiping_clears_the_bytes) {
  std::string token(64, 's');
  // Taken before the wipe, since the string is empty afterwards. Reading the 64 bytes through it
  // relies on wipe() clearing the buffer in place and keeping the allocation.
  const char* bytes = token.data();
  wipe(token);
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(std::string(bytes, 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace quenda::bridge
