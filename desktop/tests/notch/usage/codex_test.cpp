// The Codex reader against real auth files, rollout files and a loopback server standing in for
// the ChatGPT usage endpoint.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include "fixtures.h"
#include "notch/usage/codex.h"
#include "usage_server.h"

namespace quenda::notch {
namespace {

using testing::answer_of;
using testing::failure_of;
using testing::TempFolder;
namespace fs = std::filesystem;
using Kind = UsageFailure::Kind;

constexpr std::uint64_t kNow = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC
constexpr std::uint64_t kNowSeconds = kNow / 1000;

std::string auth_file(std::string access_token, std::string account_id, std::optional<std::string> plan = std::nullopt) {
  Json tokens = {{"access_token", access_token}, {"account_id", account_id}};
  if (plan) tokens["id_token"] = testing::fake_jwt(Json{{"https://api.openai.com/auth", {{"chatgpt_plan_type", *plan}}}}.dump());
  return Json{{"tokens", tokens}}.dump();
}

std::string access_token_expiring(std::uint64_t exp_seconds) {
  return testing::fake_jwt(R"({"exp":)" + std::to_string(exp_seconds) + "}");
}

// One rollout line with rate limits under "payload".
std::string rollout_line(int primary_percent) {
  return R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":)" +
         std::to_string(primary_percent) + R"(,"window_minutes":300,"resets_at":1767229200},"plan_type":"pro"}}})";
}

class CodexReaderTest : public ::testing::Test {
 protected:
  CodexReaderTest() {
    settings.now = [] { return kNow; };
    folder.write("auth.json", auth_file(access_token_expiring(kNowSeconds + 3600), "acct-1", "plus"));
  }

  UsageOutcome read(bool in_backoff = false) { return read_codex_usage(folder.path(), in_backoff, settings); }

  void answer_with(std::string bytes) {
    std::lock_guard lock(mutex);
    answer = std::move(bytes);
  }
  void add_rollout() { folder.write("sessions/2025/12/31/rollout-1.jsonl", rollout_line(17) + "\n"); }

  TempFolder folder;
  std::mutex mutex;
  std::string answer = testing::http_answer(
      200, R"({"plan_type":"pro","rate_limit":{"primary_window":{"used_percent":42,"limit_window_seconds":18000,)"
           R"("reset_at":1767243600},"secondary_window":{"used_percent":7.5,"limit_window_seconds":604800,)"
           R"("reset_after_seconds":60}}})");
  testing::UsageServer server{[this](const testing::Request&) {
    std::lock_guard lock(mutex);
    return answer;
  }};
  testing::ScopedEnv endpoint{"QUENDA_CODEX_USAGE_ENDPOINT", server.base()};
  ReaderSettings settings;
};

TEST_F(CodexReaderTest, the_endpoint_gets_the_accounts_token_and_id_and_gives_the_windows) {
  EXPECT_EQ(answer_of(read()),
            (UsageReading{{LimitWindow{"primary", std::nullopt, "duration", 0.42, 1'767'243'600'000, 18'000'000},
                           LimitWindow{"secondary", std::nullopt, "duration", 0.075, kNow + 60'000, 604'800'000}},
                          "chatgptApi", "pro", Fidelity::Official}));
  const testing::Request request = server.requests().at(0);
  EXPECT_EQ(request.target, "/backend-api/wham/usage");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + access_token_expiring(kNowSeconds + 3600));
  EXPECT_EQ(request.header("ChatGPT-Account-Id"), "acct-1");
  EXPECT_EQ(request.header("Accept"), "application/json");
}

TEST_F(CodexReaderTest, the_plan_of_the_answer_wins_over_the_id_tokens) {
  answer_with(testing::http_answer(200, R"({"rate_limit":{"primary_window":{"used_percent":1}}})"));
  EXPECT_EQ(answer_of(read()).plan, "plus");
  folder.write("auth.json", auth_file("opaque-token", "acct-1"));
  EXPECT_EQ(answer_of(read()).plan, std::nullopt) << "and a token that is not a JWT is still sent";
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer opaque-token");
}

TEST_F(CodexReaderTest, in_back_off_only_the_rollout_files_are_read) {
  EXPECT_EQ(failure_of(read(true)), UsageFailure::of(Kind::Timeout));
  add_rollout();
  const UsageReading reading = answer_of(read(true));
  EXPECT_EQ(reading.source, "rollout");
  EXPECT_EQ(reading.fidelity, Fidelity::Derived);
  EXPECT_EQ(reading.plan, "pro");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CodexReaderTest, failures_end_in_the_rollout_reading_or_the_four_outcomes) {
  const struct {
    const char* name;
    std::optional<std::string> auth;  // none: no auth file
    std::string answer;
    UsageFailure without_rollout;
    bool asks;
  } cases[] = {
      {"no_auth_file", std::nullopt, answer, UsageFailure::of(Kind::NeedsAuth), false},
      {"auth_not_json", "{", answer, UsageFailure::of(Kind::NeedsAuth), false},
      {"no_account_id", auth_file("token", ""), answer, UsageFailure::of(Kind::NeedsAuth), false},
      {"no_access_token", auth_file("", "acct"), answer, UsageFailure::of(Kind::NeedsAuth), false},
      {"expired_a_second_ago", auth_file(access_token_expiring(kNowSeconds - 1), "acct"), answer,
       UsageFailure::of(Kind::TokenExpired), false},
      {"line_break_in_token", auth_file("tok\nX-Evil: 1", "acct"), answer, UsageFailure::of(Kind::NeedsAuth), false},
      {"unauthorised", std::nullopt, testing::http_answer(401, "{}"), UsageFailure::of(Kind::NeedsAuth), true},
      {"rate_limited", std::nullopt, testing::http_answer(429, "", "Retry-After: 120\r\n"),
       UsageFailure::rate_limited(kNow + 120'000), true},
      {"server_error", std::nullopt, testing::http_answer(500, "{}"), UsageFailure::of(Kind::Timeout), true},
      {"text_body", std::nullopt, testing::http_answer(200, "<html>"), UsageFailure::of(Kind::Timeout), true},
      {"no_window", std::nullopt, testing::http_answer(200, R"({"rate_limit":{}})"), UsageFailure::of(Kind::Timeout), true},
  };
  const std::string good_auth = testing::read_text(folder.path() / "auth.json");
  for (const bool with_rollout : {false, true}) {
    if (with_rollout) add_rollout();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_rollout ? " with rollout" : ""));
      std::error_code ignored;
      fs::remove(folder.path() / "auth.json", ignored);
      if (c.auth || c.asks) folder.write("auth.json", c.auth ? *c.auth : good_auth);
      answer_with(c.answer);
      const std::size_t before = server.request_count();
      const UsageOutcome outcome = read();
      EXPECT_EQ(server.request_count() - before, c.asks ? 1u : 0u);
      if (with_rollout) EXPECT_EQ(answer_of(outcome).source, "rollout");
      else EXPECT_EQ(failure_of(outcome), c.without_rollout);
    }
  }
}

TEST_F(CodexReaderTest, an_auth_file_that_is_a_fifo_gives_nothing_without_blocking) {
  fs::remove(folder.path() / "auth.json");
  ASSERT_EQ(::mkfifo((folder.path() / "auth.json").c_str(), 0600), 0);
  EXPECT_EQ(failure_of(read()), UsageFailure::of(Kind::NeedsAuth));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CodexReaderTest, without_curl_the_reading_ends_as_a_timeout) {
  TempFolder empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  settings.curl.preferred = empty.path() / "curl";
  EXPECT_EQ(failure_of(read()), UsageFailure::of(Kind::Timeout));
}

TEST(CodexWindows, spark_limits_and_code_review_follow_the_main_windows) {
  const Json answer = Json::parse(R"({
    "rate_limit": {"primary_window": {"used_percent": 10}, "secondary_window": {"used_percent": 20}},
    "additional_rate_limits": [
      {"limit_name": "other", "rate_limit": {"primary_window": {"used_percent": 99}}},
      {"limit_name": "GPT-5-Codex-SPARK", "rate_limit": {"primary_window": {"used_percent": 30}, "secondary_window": {"used_percent": 40}}},
      {"metered_feature": "spark_tokens", "rate_limit": {"primary_window": {"used_percent": 98}, "secondary_window": {"used_percent": 97}}}
    ],
    "code_review_rate_limit": {"primary_window": {"used_percent": 50}, "secondary_window": {"used_percent": 60}}
  })");
  std::vector<std::tuple<std::string, std::optional<std::string>, double>> windows;
  for (const LimitWindow& window : read_codex_windows(answer, kNow)) windows.emplace_back(window.id, window.group, *window.used_fraction);
  using W = std::tuple<std::string, std::optional<std::string>, double>;
  EXPECT_EQ(windows, (std::vector<W>{{"primary", std::nullopt, 0.1},
                                     {"secondary", std::nullopt, 0.2},
                                     {"spark", "Spark", 0.3},
                                     {"spark-secondary", "Spark", 0.4},
                                     {"code-review", "codeReview", 0.5},
                                     {"code-review-secondary", "codeReview", 0.6}}));

  // A later Spark limit adds only the window the first one lacked.
  const Json partial = Json::parse(R"({"additional_rate_limits": [
      {"metered_feature": "Spark", "rate_limit": {"primary_window": {"used_percent": 30}}},
      {"limit_name": "spark 2", "rate_limit": {"primary_window": {"used_percent": 1}, "secondary_window": {"used_percent": 2}}}]})");
  const std::vector<LimitWindow> spark = read_codex_windows(partial, kNow);
  ASSERT_EQ(spark.size(), 2u);
  EXPECT_EQ(spark[0].used_fraction, 0.3);
  EXPECT_EQ(spark[1].id, "spark-secondary");
  EXPECT_EQ(spark[1].used_fraction, 0.02);
}

TEST(CodexWindows, a_window_object_gives_its_share_length_reset_and_label) {
  const struct {
    const char* name;
    const char* object;
    bool primary;
    std::optional<LimitWindow> window;
  } cases[] = {
      {"five_hours", R"({"used_percent":42,"limit_window_seconds":18000})", true,
       LimitWindow{"w", std::nullopt, "duration", 0.42, std::nullopt, 18'000'000}},
      {"zero_length_primary", R"({"used_percent":0,"limit_window_seconds":0})", true,
       LimitWindow{"w", std::nullopt, "session", 0.0, std::nullopt, 0}},
      {"zero_length_secondary", R"({"used_percent":0,"limit_window_seconds":0})", false,
       LimitWindow{"w", std::nullopt, "longWindow", 0.0, std::nullopt, 0}},
      {"over_the_limit", R"({"used_percent":130})", true, LimitWindow{"w", std::nullopt, "session", 1.3, std::nullopt, std::nullopt}},
      {"reset_at_wins", R"({"used_percent":1,"reset_at":1767229200,"reset_after_seconds":5})", true,
       LimitWindow{"w", std::nullopt, "session", 0.01, 1'767'229'200'000, std::nullopt}},
      {"fractional_reset_at_ignored", R"({"used_percent":1,"reset_at":1767229200.5,"reset_after_seconds":5})", true,
       LimitWindow{"w", std::nullopt, "session", 0.01, kNow + 5'000, std::nullopt}},
      {"negative_length", R"({"used_percent":1,"limit_window_seconds":-60})", false,
       LimitWindow{"w", std::nullopt, "longWindow", 0.01, std::nullopt, std::nullopt}},
      {"huge_reset_saturates", R"({"used_percent":1,"reset_at":18446744073709551615})", true,
       LimitWindow{"w", std::nullopt, "session", 0.01, 18'446'744'073'709'551'615u, std::nullopt}},
      {"rollout_style_keys", R"({"used_percent":5,"window_minutes":300,"resets_at":1767229200})", false,
       LimitWindow{"w", std::nullopt, "longWindow", 0.05, std::nullopt, std::nullopt}},
      {"text_percent", R"({"used_percent":"5"})", true, std::nullopt},
      {"no_percent", R"({"limit_window_seconds":60})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<LimitWindow> windows;
    const Json object = Json::parse(c.object);
    add_codex_window(windows, &object, "w", std::nullopt, c.primary, kNow);
    if (c.window) {
      ASSERT_EQ(windows.size(), 1u) << c.name;
      EXPECT_EQ(windows[0], *c.window) << c.name;
    } else {
      EXPECT_TRUE(windows.empty()) << c.name;
    }
  }
}

void set_mtime(const fs::path& file, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(CodexRollout, the_newest_file_of_the_three_newest_days_gives_its_last_rate_limits) {
  TempFolder codex;
  // Four days over two months; the oldest is out of reach even though its file is the newest.
  const fs::path old_day = codex.write("sessions/2025/11/30/rollout-old.jsonl", rollout_line(1) + "\n");
  set_mtime(old_day, 1'800'000'000);
  set_mtime(codex.write("sessions/2025/12/01/rollout-a.jsonl", rollout_line(2) + "\n"), 1'600'000'000);
  const fs::path newest = codex.write("sessions/2025/12/02/rollout-b.jsonl",
                                      rollout_line(3) + "\n" + rollout_line(4) + "\n{\"type\":\"other\"}\n");
  set_mtime(newest, 1'700'000'100);
  const fs::path older = codex.write("sessions/2026/01/01/rollout-c.jsonl", rollout_line(5) + "\n");
  set_mtime(older, 1'700'000'000);
  codex.write("sessions/2026/01/01/notes.txt", "\"rate_limits\"");
  codex.write("sessions/2026/01/rollout-shallow.jsonl", rollout_line(6) + "\n");
  codex.write("sessions/2026/01/01/deeper/rollout-deep.jsonl", rollout_line(7) + "\n");

  const std::optional<UsageReading> reading = read_rollout_usage(codex.path(), kNow);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows, (std::vector<LimitWindow>{{"primary", std::nullopt, "session", 0.04, std::nullopt, std::nullopt}}));
  EXPECT_EQ(reading->source, "rollout");
  EXPECT_EQ(reading->plan, "pro");
}

TEST(CodexRollout, a_cut_last_rate_limits_line_gives_nothing_even_after_a_good_one) {
  TempFolder codex;
  const std::string good = rollout_line(3);
  codex.write("sessions/2026/01/01/rollout.jsonl", good + "\n" + good.substr(0, good.size() - 5) + "\n");
  EXPECT_EQ(read_rollout_usage(codex.path(), kNow), std::nullopt);
}

TEST(CodexRollout, only_the_end_of_a_long_file_is_read) {
  TempFolder codex;
  // The early line with rate limits is out of the last 256 KiB; the top-level form near the end wins.
  const std::string filler(300'000, 'x');
  codex.write("sessions/2026/01/01/rollout.jsonl",
              rollout_line(9) + "\n" + filler + "\n" + R"({"rate_limits":{"secondary":{"used_percent":8}}})" + "\n");
  const std::optional<UsageReading> reading = read_rollout_usage(codex.path(), kNow);
  ASSERT_TRUE(reading);
  ASSERT_EQ(reading->windows.size(), 1u);
  EXPECT_EQ(reading->windows[0].id, "secondary");
  EXPECT_EQ(reading->plan, std::nullopt);
}

TEST(CodexRollout, a_fifo_named_like_a_session_file_gives_nothing_without_blocking) {
  TempFolder codex;
  fs::create_directories(codex.path() / "sessions/2026/01/01");
  ASSERT_EQ(::mkfifo((codex.path() / "sessions/2026/01/01/rollout.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(read_rollout_usage(codex.path(), kNow), std::nullopt);
}

}  // namespace
}  // namespace quenda::notch
