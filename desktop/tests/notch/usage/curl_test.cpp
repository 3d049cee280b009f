// HTTP through the real curl program against a loopback server: what curl sends, what reaches its
// command line, how its output is read, and how each way it can end becomes a failure.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>

#include "fixtures.h"
#include "notch/usage/http/curl.h"
#include "notch/usage/http/endpoint.h"
#include "lib/process.h"
#include "usage_server.h"

namespace quenda::notch {
namespace {

using namespace std::chrono_literals;
using testing::answer_of;
using testing::failure_of;
using testing::TempFolder;
namespace fs = std::filesystem;
using testing::UsageServer;
using Kind = UsageFailure::Kind;

constexpr const char* kToken = "sk-ant-oat01-secret-token";

std::array<HeaderField, 3> claude_headers(std::string token = kToken) {
  return {HeaderField{"Authorization", "Bearer " + token}, HeaderField{"anthropic-beta", "oauth-2025-04-20"},
          HeaderField{"Accept", "application/json"}};
}

// The home folder of the test, so no ~/.curlrc of the machine takes part.
class CurlTest : public ::testing::Test {
 protected:
  TempFolder home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::ScopedEnv curl_home{"CURL_HOME", std::nullopt};
  testing::ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(CurlTest, the_server_sees_the_three_fields_and_no_cache_and_the_token_is_never_on_curls_command_line) {
  std::vector<std::vector<std::string>> command_lines;
  UsageServer server([&](const testing::Request&) {
    // curl is still running while its answer is held here.
    command_lines = testing::child_command_lines("curl");
    return testing::http_answer(200, R"({"ok":true})", "X-Trace: one\r\n");
  });
  const CurlResponse response = answer_of(curl_get(server.base() + "/api/oauth/usage", claude_headers()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(header_value(response.headers, "X-TRACE"), "one");

  ASSERT_EQ(server.request_count(), 1u);
  const testing::Request request = server.requests()[0];
  EXPECT_EQ(request.target, "/api/oauth/usage");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Cache-Control"), "no-cache, no-store");

  ASSERT_EQ(command_lines.size(), 1u);
  const std::vector<std::string>& words = command_lines[0];
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[1], "-q") << "-q must come first or curl reads ~/.curlrc";
  for (const std::string& word : words) EXPECT_EQ(word.find(kToken), std::string::npos) << word;
}

TEST_F(CurlTest, a_curlrc_that_asks_for_verbose_output_and_a_file_changes_nothing) {
  const fs::path sink = home.path() / "stolen-body";
  home.write(".curlrc", "--verbose\n-o " + sink.string() + "\n");
  UsageServer server([](const testing::Request&) { return testing::http_answer(200, "{}"); });

  // The same file does reach a curl started without -q, so the test shows what -q keeps out.
  ProcessRun plain;
  plain.spec.command.program = "/usr/bin/curl";
  plain.spec.command.args = {"--silent", server.base() + "/probe"};
  plain.spec.errors = ChildStream::Pipe;
  const ProcessEnd control = run_process(std::move(plain));
  ASSERT_EQ(control.how, ProcessEnd::How::Exited);
  ASSERT_TRUE(fs::exists(sink)) << "without -q curl follows ~/.curlrc";
  fs::remove(sink);

  const CurlResponse response = answer_of(curl_get(server.base() + "/api/oauth/usage", claude_headers()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{}");
  EXPECT_FALSE(fs::exists(sink));
}

TEST_F(CurlTest, answers_through_real_curl_give_their_status_heads_and_back_off) {
  const struct {
    const char* name;
    std::string answer;
    std::uint16_t status;
    std::string body;
    std::uint64_t backoff_ms;  // after now, for a 429
  } cases[] = {
      {"interim_continue_then_429",
       "HTTP/1.1 100 Continue\r\n\r\n" + testing::http_answer(429, "slow down", "Retry-After: 120\r\n"), 429,
       "slow down", 120'000},
      {"retry_after_too_short", testing::http_answer(429, "", "Retry-After: 10\r\n"), 429, "", 60'000},
      {"retry_after_junk", testing::http_answer(429, "", "Retry-After: soon\r\n"), 429, "", 60'000},
      {"no_retry_after", testing::http_answer(429, ""), 429, "", 60'000},
      {"unauthorised", testing::http_answer(401, "{}"), 401, "{}", 0},
      {"server_error", testing::http_answer(500, "oops"), 500, "oops", 0},
      {"bare_line_feeds", "HTTP/1.1 200 OK\nContent-Length: 2\nConnection: close\n\n{}", 200, "{}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsageServer server([&](const testing::Request&) { return c.answer; });
    const CurlResponse response = answer_of(curl_get(server.base() + "/u", claude_headers()));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    if (c.status == 429) {
      EXPECT_EQ(rate_limit_until(response, 1'000'000), 1'000'000 + c.backoff_ms);
    }
  }
}

TEST_F(CurlTest, https_with_a_certificate_made_here_is_verified_by_curl) {
  const testing::TestCertificate certificate = testing::TestCertificate::make();
  const fs::path bundle = home.write("ca.pem", certificate.certificate);
  UsageServer server([](const testing::Request&) { return testing::http_answer(200, R"({"five_hour":{}})"); }, &certificate);
  {
    // Without the certificate in the bundle curl refuses the server: the check is real.
    testing::ScopedEnv no_bundle("CURL_CA_BUNDLE", home.path().string() + "/missing.pem");
    EXPECT_EQ(failure_of(curl_get(server.base() + "/u", claude_headers())).kind, Kind::Network);
  }
  testing::ScopedEnv trust("CURL_CA_BUNDLE", bundle.string());
  const CurlResponse response = answer_of(curl_get(server.base() + "/api/oauth/usage", claude_headers()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"five_hour":{}})");
  EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(CurlTest, a_credential_with_a_line_break_or_nul_is_never_sent) {
  std::atomic<int> connections{0};
  UsageServer server([&](const testing::Request&) {
    ++connections;
    return testing::http_answer(200, "{}");
  });
  for (const std::string& token : {std::string("abc\rX-Injected: 1"), std::string("abc\nX: 1"), std::string("abc\0def", 7)}) {
    EXPECT_EQ(failure_of(curl_get(server.base() + "/u", claude_headers(token))).kind, Kind::NeedsAuth);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(connections.load(), 0);
}

TEST_F(CurlTest, a_dead_port_is_a_network_failure_with_curls_own_line) {
  int port;
  {
    UsageServer closed([](const testing::Request&) { return std::string(); });
    port = closed.port();
  }
  const UsageFailure failure = failure_of(curl_get("http://127.0.0.1:" + std::to_string(port) + "/u", claude_headers()));
  EXPECT_EQ(failure.kind, Kind::Network);
  EXPECT_NE(failure.message.find("curl: (7)"), std::string::npos) << failure.message;
}

TEST_F(CurlTest, a_server_that_stalls_past_curls_limit_is_a_timeout) {
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  UsageServer server([&](const testing::Request&) {
    finished.wait_for(16s);
    return testing::http_answer(200, "{}");
  });
  EXPECT_EQ(failure_of(curl_get(server.base() + "/u", claude_headers())).kind, Kind::Timeout);
  done.set_value();
}

TEST_F(CurlTest, without_any_curl_nothing_starts) {
  TempFolder empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  CurlSettings settings;
  settings.preferred = empty.path() / "curl";
  EXPECT_EQ(failure_of(curl_get("http://127.0.0.1:1/u", claude_headers(), settings)).kind, Kind::CurlMissing);
}

TEST_F(CurlTest, how_curl_ends_decides_the_failure) {
  TempFolder programs;
  const struct {
    const char* name;
    const char* script;
    Kind kind;
    const char* message;
  } cases[] = {
      {"resolve_failure", "echo 'curl: (6) Could not resolve host: x' >&2\nexit 6\n", Kind::Network,
       "curl: (6) Could not resolve host: x"},
      {"silent_failure", "exit 7\n", Kind::Network, "curl 7"},
      {"killed", "kill -9 $$\n", Kind::Network, "curl 0"},
      {"own_time_limit", "exit 28\n", Kind::Timeout, ""},
      {"token_in_error", "echo '> Authorization: Bearer sk-secret' >&2\nexit 22\n", Kind::Network,
       "> Authorization: Bearer ***"},
      {"not_executable", nullptr, Kind::Network, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlSettings settings;
    if (c.script != nullptr) {
      settings.preferred = programs.script(std::string(c.name) + "/curl", std::string("cat >/dev/null\n") + c.script);
    } else {
      // Chosen because it is a regular file; its start failure is the answer.
      settings.preferred = programs.write("plain/curl", "not a program");
    }
    const UsageFailure failure = failure_of(curl_get("http://127.0.0.1:1/u", claude_headers(), settings));
    EXPECT_EQ(failure.kind, c.kind);
    if (c.script != nullptr) EXPECT_EQ(failure.message, c.message);
    else EXPECT_FALSE(failure.message.empty());
  }
}

TEST_F(CurlTest, a_curl_that_hangs_is_killed_with_its_group_by_the_watchdog) {
  TempFolder programs;
  const fs::path child_pid = programs.path() / "child.pid";
  CurlSettings settings;
  settings.preferred = programs.script("curl", "sleep 300 &\necho $! > " + child_pid.string() + "\nexec sleep 300\n");
  settings.watchdog = 500ms;
  EXPECT_EQ(failure_of(curl_get("http://127.0.0.1:1/u", claude_headers(), settings)).kind, Kind::Timeout);
  const pid_t grandchild = std::stoi(testing::read_text(child_pid));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(grandchild); }));
}

TEST(CurlOutput, heads_are_cut_the_way_curl_writes_them) {
  const struct {
    const char* name;
    std::string output;
    std::uint16_t status;
    std::vector<HeaderField> headers;
    std::string body;
  } cases[] = {
      {"interim_then_http2",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/2 429\r\nretry-after: 120\r\n\r\n{\"error\":1}", 429,
       {{"retry-after", "120"}}, "{\"error\":1}"},
      {"bare_line_feeds", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nA: 1\n\nbody", 200, {{"a", "1"}}, "body"},
      {"head_without_empty_line", "HTTP/1.1 204 No Content\r\nA: 1\r\n", 204, {{"a", "1"}}, ""},
      {"spaces_around_name_and_value", "HTTP/1.1 200 OK\r\n  X-Name  :   spaced value  \r\nno colon here\r\n\r\n", 200,
       {{"x-name", "spaced value"}}, ""},
      {"status_not_a_number", "HTTP/1.1 2xx\r\nA: 1\r\n\r\n", 0, {{"a", "1"}}, ""},
      {"second_status_line_empties_fields", "HTTP/1.1 200 OK\r\nA: 1\r\nHTTP/1.1 abc\r\nB: 2\r\n\r\n", 200,
       {{"b", "2"}}, ""},
      {"body_that_looks_like_a_head", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 500 X\r\n\r\nrest", 500, {}, "rest"},
      {"plus_sign_status", "HTTP/1.1 +201 Created\r\n\r\n", 201, {}, ""},
      {"repeated_fields_kept", "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\n\r\n", 200, {{"a", "1"}, {"a", "2"}}, ""},
      {"no_head_at_all", "plain text", 0, {}, "plain text"},
      {"invalid_utf8_body", "HTTP/1.1 200 OK\r\n\r\n\xff", 200, {}, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const CurlResponse response = parse_curl_output(c.output);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.headers, c.headers) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
  }
}

TEST(RetryAfter, seconds_and_dates_give_the_wait_and_a_429_waits_at_least_a_minute) {
  constexpr std::uint64_t kNow = 1'445'412'450'000;  // Wed, 21 Oct 2015 07:27:30 GMT
  const struct {
    const char* value;
    std::optional<std::uint64_t> wait;
    std::uint64_t until;
  } cases[] = {
      {"120", 120'000, kNow + 120'000},
      {" 1.5 ", 1'500, kNow + 60'000},
      {"10", 10'000, kNow + 60'000},
      {"0", 0, kNow + 60'000},
      {"-5", 0, kNow + 60'000},
      {"nan", 0, kNow + 60'000},
      {"3600", 3'600'000, kNow + 3'600'000},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 30'000, kNow + 60'000},
      {"21 Oct 2015 08:28:00 +0100", 30'000, kNow + 60'000},
      {"Wed, 21 Oct 2015 09:28:00 +0000", 7'230'000, kNow + 7'230'000},
      {"Tue, 20 Oct 2015 07:28:00 GMT", 0, kNow + 60'000},
      {"soon", std::nullopt, kNow + 60'000},
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt, kNow + 60'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_ms(c.value, kNow), c.wait) << c.value;
    CurlResponse response;
    response.status = 429;
    response.headers = {{"retry-after", c.value}};
    EXPECT_EQ(rate_limit_until(response, kNow), c.until) << c.value;
  }
  EXPECT_EQ(rate_limit_until(CurlResponse{429, {}, ""}, kNow), kNow + 60'000);
}

TEST(UsageEndpoint, an_override_must_keep_the_token_private) {
  const struct {
    const char* value;
    std::optional<std::string> base;
  } cases[] = {
      {"https://usage.example.com", "https://usage.example.com"},
      {"https://usage.example.com:8443/prefix/", "https://usage.example.com:8443/prefix"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost:8080", std::nullopt},
      {"http://example.com", std::nullopt},
      {"http://10.0.0.1", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://127.0.0.1@example.com", std::nullopt},
      {"https://user:pass@example.com", std::nullopt},
      {"https://example.com/?q=1", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://example.com:99999", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_endpoint_base(c.value), c.base) << c.value;

  {
    testing::ScopedEnv override_base("QUENDA_CLAUDE_USAGE_ENDPOINT", "http://127.0.0.1:4000/");
    EXPECT_EQ(claude_usage_url(), "http://127.0.0.1:4000/api/oauth/usage");
  }
  testing::ScopedEnv refused("QUENDA_CODEX_USAGE_ENDPOINT", "http://example.com");
  EXPECT_EQ(codex_usage_url(), "https://chatgpt.com/backend-api/wham/usage");
  testing::ScopedEnv none("QUENDA_CLAUDE_USAGE_ENDPOINT", std::nullopt);
  EXPECT_EQ(claude_usage_url(), "https://api.anthropic.com/api/oauth/usage");
}

}  // namespace
}  // namespace quenda::notch
