// The collection over fixture accounts, with the wall clock injected and both endpoints on one
// loopback server: what each outcome does to the bar's snapshots, the back-off and usage.json.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fixtures.h"
#include "notch/usage/cache.h"
#include "notch/usage/collection.h"
#include "usage_server.h"

namespace quenda::notch {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
namespace fs = std::filesystem;
using Kind = ProviderStatus::Kind;

constexpr std::uint64_t kStart = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC
constexpr std::uint64_t kMinute = 60'000;

constexpr const char* kClaudeAnswer =
    R"({"five_hour":{"utilization":12,"resets_at":"2026-01-01T04:00:00Z"},)"
    R"("seven_day":{"utilization":45.5,"resets_at":"2026-01-05T00:00:00Z"}})";
constexpr const char* kCodexAnswer =
    R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":42,"limit_window_seconds":18000,)"
    R"("reset_at":1767243600},"secondary_window":{"used_percent":7,"limit_window_seconds":604800,"reset_at":1767571200}}})";

class CollectionTest : public ::testing::Test {
 protected:
  CollectionTest() {
    home.write(".claude/settings.json", "{}");
    home.write(".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"sk-ant-token","subscriptionType":"max"}})");
    home.write(".claude.json", R"({"oauthAccount":{"emailAddress":"ana@example.com"}})");
    home.write(".codex/auth.json", R"({"tokens":{"access_token":"codex-token","account_id":"acct-1"}})");
    accounts = discover_accounts(home.path());
    settings.readers.now = [this] { return clock.load(); };
    settings.readers.system_claude = {};
  }

  void answer(const std::string& target, std::string bytes) {
    std::lock_guard lock(mutex);
    answers[target] = std::move(bytes);
  }

  std::size_t requests_to(std::string_view target) const {
    std::size_t count = 0;
    for (const testing::Request& request : server.requests()) count += request.target == target;
    return count;
  }

  void collect(const std::vector<AgentAccount>& which) { read_usage(usage, which, home.path(), data.path(), settings); }
  void collect() { collect(accounts); }

  const AgentAccount& account(std::string_view id) const {
    for (const AgentAccount& found : accounts) {
      if (found.id == id) return found;
    }
    throw std::runtime_error("no account " + std::string(id));
  }
  ProviderSnapshot snapshot(const std::string& id) {
    std::lock_guard lock(usage.mutex);
    return usage.value.snapshots.at(id);
  }
  std::map<std::string, std::uint64_t> backoff() {
    std::lock_guard lock(usage.mutex);
    return usage.value.backoff;
  }

  TempFolder home, data, temporary, empty_path;
  testing::ScopedEnv path_env{"PATH", empty_path.path().string()};
  testing::ScopedEnv tmp_env{"TMPDIR", temporary.path().string()};
  std::atomic<std::uint64_t> clock{kStart};
  mutable std::mutex mutex;
  std::map<std::string, std::string> answers{
      {"/api/oauth/usage", testing::http_answer(200, kClaudeAnswer)},
      {"/backend-api/wham/usage", testing::http_answer(200, kCodexAnswer)},
  };
  std::function<void(const testing::Request&)> before_answer;
  testing::UsageServer server{[this](const testing::Request& request) {
    if (before_answer) before_answer(request);
    std::lock_guard lock(mutex);
    return answers.at(request.target);
  }};
  testing::ScopedEnv claude_endpoint{"QUENDA_CLAUDE_USAGE_ENDPOINT", server.base()};
  testing::ScopedEnv codex_endpoint{"QUENDA_CODEX_USAGE_ENDPOINT", server.base()};
  std::vector<AgentAccount> accounts;
  CollectionSettings settings;
  UsagePart usage;
};

TEST_F(CollectionTest, a_collection_writes_the_readings_to_usage_json_and_they_load_back_stale) {
  ASSERT_EQ(accounts.size(), 2u);
  collect();
  const std::string golden =
      "{\n"
      "  \"snapshots\": [\n"
      "    {\n"
      "      \"id\": \"claude\",\n"
      "      \"provider\": \"claude\",\n"
      "      \"label\": \"ana\",\n"
      "      \"account\": \"ana@example.com\",\n"
      "      \"configDir\": \"" + (home.path() / ".claude").string() + "\",\n"
      "      \"plan\": \"max\",\n"
      "      \"fidelity\": \"official\",\n"
      "      \"status\": {\n"
      "        \"kind\": \"ok\"\n"
      "      },\n"
      "      \"windows\": [\n"
      "        {\n"
      "          \"id\": \"session\",\n"
      "          \"label\": \"session\",\n"
      "          \"usedFraction\": 0.12,\n"
      "          \"resetsAtMs\": 1767240000000,\n"
      "          \"durationMs\": 18000000\n"
      "        },\n"
      "        {\n"
      "          \"id\": \"weekly_all\",\n"
      "          \"label\": \"weeklyAll\",\n"
      "          \"usedFraction\": 0.455,\n"
      "          \"resetsAtMs\": 1767571200000,\n"
      "          \"durationMs\": 604800000\n"
      "        }\n"
      "      ],\n"
      "      \"headlineId\": \"session\",\n"
      "      \"weeklyId\": \"weekly_all\",\n"
      "      \"fetchedAtMs\": 1767225600000,\n"
      "      \"source\": \"anthropicApi\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"codex\",\n"
      "      \"provider\": \"codex\",\n"
      "      \"label\": \"Codex\",\n"
      "      \"configDir\": \"" + (home.path() / ".codex").string() + "\",\n"
      "      \"plan\": \"plus\",\n"
      "      \"fidelity\": \"official\",\n"
      "      \"status\": {\n"
      "        \"kind\": \"ok\"\n"
      "      },\n"
      "      \"windows\": [\n"
      "        {\n"
      "          \"id\": \"primary\",\n"
      "          \"label\": \"duration\",\n"
      "          \"usedFraction\": 0.42,\n"
      "          \"resetsAtMs\": 1767243600000,\n"
      "          \"durationMs\": 18000000\n"
      "        },\n"
      "        {\n"
      "          \"id\": \"secondary\",\n"
      "          \"label\": \"duration\",\n"
      "          \"usedFraction\": 0.07,\n"
      "          \"resetsAtMs\": 1767571200000,\n"
      "          \"durationMs\": 604800000\n"
      "        }\n"
      "      ],\n"
      "      \"headlineId\": \"primary\",\n"
      "      \"weeklyId\": \"secondary\",\n"
      "      \"fetchedAtMs\": 1767225600000,\n"
      "      \"source\": \"chatgptApi\"\n"
      "    }\n"
      "  ],\n"
      "  \"backoff\": {}\n"
      "}";
  EXPECT_EQ(testing::read_text(usage_cache_path(data.path())), golden);

  const StoredUsage stored = load_usage_cache(usage_cache_path(data.path()), kStart);
  ASSERT_EQ(stored.snapshots.size(), 2u);
  for (const auto& [id, loaded] : stored.snapshots) {
    EXPECT_EQ(loaded.status, ProviderStatus::stale(kStart)) << id;
    ProviderSnapshot same = loaded;
    same.status = ProviderStatus::ok();
    EXPECT_EQ(same, snapshot(id)) << id;
  }
}

TEST_F(CollectionTest, a_failure_keeps_the_windows_until_they_are_older_than_fifteen_minutes) {
  const std::vector<AgentAccount> codex{account("codex")};
  collect(codex);
  const ProviderSnapshot good = snapshot("codex");
  answer("/backend-api/wham/usage", testing::http_answer(500, "{}"));
  const struct {
    std::uint64_t after;
    ProviderStatus status;
  } cases[] = {
      {10 * kMinute, ProviderStatus::error("timeout")},
      {900'000, ProviderStatus::error("timeout")},
      {900'001, ProviderStatus::stale(kStart)},
      {20 * kMinute, ProviderStatus::stale(kStart)},
  };
  for (const auto& c : cases) {
    clock = kStart + c.after;
    std::vector<AgentAccount> renamed = codex;
    renamed[0].label = "Renamed";
    collect(renamed);
    ProviderSnapshot expected = good;
    expected.label = "Renamed";
    expected.status = c.status;
    EXPECT_EQ(snapshot("codex"), expected) << c.after;
  }
}

TEST_F(CollectionTest, after_a_429_asking_an_hour_the_server_is_not_asked_until_the_hour_is_over) {
  answer("/api/oauth/usage", testing::http_answer(429, "", "Retry-After: 3600\r\n"));
  answer("/backend-api/wham/usage", testing::http_answer(429, "", "Retry-After: 3600\r\n"));
  collect();
  const std::map<std::string, std::uint64_t> hour{{"claude", kStart + 3'600'000}, {"codex", kStart + 3'600'000}};
  EXPECT_EQ(backoff(), hour);
  EXPECT_EQ(snapshot("claude").status, ProviderStatus::stale(kStart)) << "no windows yet: a placeholder";
  EXPECT_EQ(snapshot("claude").windows.size(), 0u);
  EXPECT_EQ(server.request_count(), 2u);

  answer("/api/oauth/usage", testing::http_answer(200, kClaudeAnswer));
  answer("/backend-api/wham/usage", testing::http_answer(200, kCodexAnswer));
  for (const std::uint64_t later : {kMinute, 59 * kMinute, std::uint64_t{3'599'999}}) {
    clock = kStart + later;
    collect();
    EXPECT_EQ(server.request_count(), 2u) << later;
    // The reader's "in back-off, nothing local" must not shorten the hour.
    EXPECT_EQ(backoff(), hour) << later;
  }
  EXPECT_EQ(snapshot("claude").status, ProviderStatus::stale(kStart + 3'599'999));
  EXPECT_EQ(snapshot("codex").status, ProviderStatus::error("timeout"));

  clock = kStart + 3'600'000;
  collect();
  EXPECT_EQ(requests_to("/api/oauth/usage"), 2u);
  EXPECT_EQ(requests_to("/backend-api/wham/usage"), 2u);
  EXPECT_TRUE(backoff().empty()) << "a good reading ends the back-off";
  EXPECT_EQ(snapshot("codex").status, ProviderStatus::ok());
}

TEST_F(CollectionTest, needs_auth_drops_the_account_from_usage_json_and_keeps_its_backoff) {
  collect();
  {
    std::lock_guard lock(usage.mutex);
    usage.value.backoff["codex"] = 5;  // long over
  }
  answer("/backend-api/wham/usage", testing::http_answer(401, "{}"));
  collect();
  EXPECT_EQ(snapshot("codex"), placeholder_snapshot(account("codex"), ProviderStatus::of(Kind::NeedsAuth)));
  const std::optional<Archive> file = archive_from_text(testing::read_text(usage_cache_path(data.path())));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->snapshots.size(), 1u);
  EXPECT_EQ(file->snapshots[0].id, "claude");
  EXPECT_EQ(file->backoff, (std::map<std::string, std::uint64_t>{{"codex", 5}}));

  answer("/backend-api/wham/usage", testing::http_answer(200, "{}"));
  collect();
  EXPECT_EQ(snapshot("codex").status, ProviderStatus::error("timeout")) << "nothing metered ends as a timeout for Codex";
  answer("/api/oauth/usage", testing::http_answer(200, "{}"));
  collect();
  EXPECT_EQ(snapshot("claude"), placeholder_snapshot(account("claude"), ProviderStatus::unsupported("nothingMetered")));
}

TEST_F(CollectionTest, failures_map_to_their_statuses_and_a_network_detail_hides_the_token) {
  const std::vector<AgentAccount> claude{account("claude")};
  const struct {
    std::string answer;
    ProviderStatus status;
  } cases[] = {
      {testing::http_answer(503, ""), ProviderStatus::error("http", "503")},
      {testing::http_answer(200, "not json"), ProviderStatus::error("http", "200")},
      {testing::http_answer(403, ""), ProviderStatus::of(Kind::NeedsAuth)},
  };
  for (const auto& c : cases) {
    answer("/api/oauth/usage", c.answer);
    collect(claude);
    EXPECT_EQ(snapshot("claude").status, c.status);
  }
  TempFolder programs;
  settings.readers.curl.preferred =
      programs.script("curl", "/bin/cat >/dev/null\necho '> Authorization: Bearer sk-ant-token' >&2\nexit 22\n");
  collect(claude);
  EXPECT_EQ(snapshot("claude").status, ProviderStatus::error("network", "> Authorization: Bearer ***"));
  EXPECT_EQ(testing::read_text(usage_cache_path(data.path())).find("sk-ant-token"), std::string::npos);

  home.write(".claude/.credentials.json", R"({"claudeAiOauth":{}})");
  collect(claude);
  EXPECT_EQ(snapshot("claude").status, ProviderStatus::of(Kind::SignedOutByOwner));
}

TEST_F(CollectionTest, an_answer_after_the_deadline_is_a_timeout_and_changes_nothing_later) {
  settings.deadline = 1s;
  std::atomic<bool> answered{false};
  before_answer = [&](const testing::Request& request) {
    if (request.target == "/backend-api/wham/usage") std::this_thread::sleep_for(3s);
    answered = true;
  };
  collect({account("codex")});
  EXPECT_EQ(snapshot("codex"), placeholder_snapshot(account("codex"), ProviderStatus::error("timeout")));
  // The late worker's curl ends, its answer goes nowhere.
  ASSERT_TRUE(testing::eventually([&] { return answered.load() && testing::child_command_lines("curl").empty(); }));
  EXPECT_EQ(snapshot("codex").status, ProviderStatus::error("timeout"));
}

TEST_F(CollectionTest, the_claude_commands_reading_is_kept_with_its_own_age) {
  const fs::path runs = home.path() / "runs";
  home.script(".local/bin/claude", "echo run >> " + runs.string() + "\necho 'Claude Pro'\necho 'Current session: 20% used'\n");
  const std::vector<AgentAccount> claude{account("claude")};
  collect(claude);
  EXPECT_EQ(snapshot("claude").source, "cli");
  EXPECT_EQ(snapshot("claude").plan, "Pro");
  {
    std::lock_guard lock(usage.mutex);
    ASSERT_TRUE(usage.value.claude_readings.contains("claude"));
    EXPECT_EQ(usage.value.claude_readings.at("claude").at_ms, kStart);
  }
  for (const std::uint64_t later : {kMinute, 2 * kMinute, 4 * kMinute}) {
    clock = kStart + later;
    collect(claude);
    EXPECT_EQ(snapshot("claude").source, "cli");
    EXPECT_EQ(snapshot("claude").fetched_at_ms, kStart + later);
  }
  EXPECT_EQ(testing::read_text(runs), "run\n") << "the kept reading served every refresh within five minutes";
  clock = kStart + 5 * kMinute;
  collect(claude);
  EXPECT_EQ(testing::read_text(runs), "run\nrun\n") << "and not one past them";

  // A reading from another source leaves the kept one as it was.
  data.write("ai-usage/claude/claude.json",
             R"({"updatedAtMs":)" + std::to_string(kStart + 5 * kMinute) + R"(,"windows":[{"id":"five_hour","usedPercent":1}]})");
  collect(claude);
  EXPECT_EQ(snapshot("claude").source, "statusline");
  std::lock_guard lock(usage.mutex);
  EXPECT_EQ(usage.value.claude_readings.at("claude").at_ms, kStart + 5 * kMinute);
}

TEST_F(CollectionTest, a_local_reading_in_back_off_ends_the_back_off) {
  {
    std::lock_guard lock(usage.mutex);
    usage.value.backoff["codex"] = kStart + 3'600'000;
  }
  home.write(".codex/sessions/2025/12/31/rollout.jsonl", R"({"rate_limits":{"primary":{"used_percent":3}}})" "\n");
  collect({account("codex")});
  EXPECT_EQ(snapshot("codex").source, "rollout");
  EXPECT_EQ(snapshot("codex").fidelity, Fidelity::Derived);
  EXPECT_EQ(snapshot("codex").headline_id, "primary");
  EXPECT_EQ(snapshot("codex").weekly_id, std::nullopt);
  EXPECT_TRUE(backoff().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CollectionTest, the_bar_shows_current_account_names_and_placeholders_for_accounts_never_read) {
  collect({account("codex")});
  std::vector<AgentAccount> visible = accounts;
  visible[1].label = "Work Codex";
  visible[1].account = "new@example.com";
  const std::vector<ProviderSnapshot> list = visible_snapshots(usage, visible);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], placeholder_snapshot(accounts[0], ProviderStatus::stale(0)));
  EXPECT_EQ(list[1].label, "Work Codex");
  EXPECT_EQ(list[1].account, "new@example.com");
  EXPECT_EQ(list[1].windows.size(), 2u);
  EXPECT_EQ(snapshot("codex").label, "Codex") << "the stored snapshot keeps the label of its reading";
}

}  // namespace
}  // namespace quenda::notch
