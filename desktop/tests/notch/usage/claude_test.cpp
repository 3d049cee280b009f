// The Claude reader against real files, fake claude programs and a loopback server standing in
// for the OAuth usage endpoint.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include "fixtures.h"
#include "notch/usage/claude/cli.h"
#include "notch/usage/claude/reader.h"
#include "notch/usage/claude/windows.h"
#include "usage_server.h"

namespace quenda::notch {
namespace {

using namespace std::chrono_literals;
using testing::answer_of;
using testing::failure_of;
using testing::TempFolder;
namespace fs = std::filesystem;
using Kind = UsageFailure::Kind;

constexpr std::uint64_t kNow = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC
constexpr std::uint64_t kMinute = 60'000;

// The text "/usage" prints, in the shape the reader relies on.
constexpr const char* kUsageText =
    " Claude Code v2.1.0\n"
    " Opus 4.5 · Claude Max 5x · ana@example.com\n"
    "\n"
    "\n"
    "Current session: 12% used · resets Jan 2 at 3pm (Europe/Lisbon)\n"
    "Current week (all models): 45% used · resets Jan 8 at 9:30am\n"
    "Current week (Opus): 3% used\n";

std::string statusline_file(std::uint64_t updated, std::optional<std::uint64_t> resets, std::string windows = "") {
  if (windows.empty()) {
    windows = R"({"id":"five_hour","usedPercent":20,"windowMinutes":300)" +
              (resets ? ",\"resetsAtMs\":" + std::to_string(*resets) : std::string()) + "}";
  }
  return R"({"updatedAtMs":)" + std::to_string(updated) + R"(,"plan":"max","windows":[)" + windows + "]}";
}

// TZ for the test, so reset times given in local time have one meaning.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  testing::ScopedEnv env_;
};

class ClaudeReaderTest : public ::testing::Test {
 protected:
  ClaudeReaderTest() {
    account.id = "claude";
    account.config_dir = (home.path() / ".claude").string();
    account.label = "ana";
    account.provider = Agent::Claude;
    home.write(".claude/.credentials.json",
               R"({"claudeAiOauth":{"accessToken":"sk-ant-token","expiresAt":)" + std::to_string(kNow + 3'600'000) +
                   R"(,"subscriptionType":"max"}})");
    settings.now = [] { return kNow; };
    settings.system_claude = {};
    settings.cli_limit = 10s;
  }

  UsageOutcome read(bool in_backoff = false, std::optional<CachedCliReading> previous = std::nullopt) {
    return read_claude_usage(ClaudeInputs{account, home.path(), data.path(), in_backoff, std::move(previous)}, settings);
  }

  void answer_with(std::string bytes) {
    std::lock_guard lock(mutex);
    answer = std::move(bytes);
  }

  // A claude program in the user's own folder that prints `text` and notes each run.
  void install_claude(const std::string& text, const std::string& extra = "") {
    const fs::path output = home.write("claude-output.txt", text);
    home.script(".local/bin/claude", "echo \"$PWD|${CLAUDE_CONFIG_DIR-unset}|$*\" >> " + runs_file().string() + "\n" +
                                         extra + "/bin/cat " + output.string() + "\n");
  }
  fs::path runs_file() const { return home.path() / "claude-runs.txt"; }
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_text(runs_file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempFolder home, data, temporary, empty_path;
  testing::ScopedEnv path_env{"PATH", empty_path.path().string()};
  testing::ScopedEnv tmp_env{"TMPDIR", temporary.path().string()};
  ScopedTimeZone utc{"UTC"};
  std::mutex mutex;
  std::string answer = testing::http_answer(
      200, R"({"limits":[{"kind":"five_hour","percent":30,"resets_at":"2026-01-01T04:00:00Z"}],)"
           R"("seven_day":{"utilization":50,"resets_at":"2026-01-05T00:00:00+00:00"}})");
  testing::UsageServer server{[this](const testing::Request&) {
    std::lock_guard lock(mutex);
    return answer;
  }};
  testing::ScopedEnv endpoint{"QUENDA_CLAUDE_USAGE_ENDPOINT", server.base()};
  AgentAccount account;
  ReaderSettings settings;
};

TEST_F(ClaudeReaderTest, a_fresh_status_line_file_wins_without_any_request_and_a_stale_one_falls_through) {
  const struct {
    const char* name;
    std::string file;
    const char* source;
  } cases[] = {
      {"29_minutes_old", statusline_file(kNow - 29 * kMinute, kNow + kMinute), "statusline"},
      {"dated_in_the_future", statusline_file(kNow + kMinute, std::nullopt), "statusline"},
      {"31_minutes_old", statusline_file(kNow - 31 * kMinute, kNow + kMinute), "anthropicApi"},
      {"reset_passed", statusline_file(kNow - kMinute, kNow), "anthropicApi"},
      {"never_updated", statusline_file(0, std::nullopt), "anthropicApi"},
      {"no_windows", statusline_file(kNow, std::nullopt, R"({"id":"x"})"), "anthropicApi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.request_count();
    data.write("ai-usage/claude/claude.json", c.file);
    const UsageReading reading = answer_of(read());
    EXPECT_EQ(reading.source, c.source);
    EXPECT_EQ(server.request_count() - before, std::string(c.source) == "statusline" ? 0u : 1u);
  }
  data.write("ai-usage/claude/claude.json", statusline_file(kNow - kMinute, kNow + kMinute));
  const UsageReading reading = answer_of(read());
  ASSERT_EQ(reading.windows.size(), 1u);
  EXPECT_EQ(reading.windows[0], (LimitWindow{"session", std::nullopt, "session", 0.2, kNow + kMinute, 18'000'000}));
  EXPECT_EQ(reading.plan, "max");
}

TEST_F(ClaudeReaderTest, a_status_line_file_that_is_a_link_or_a_fifo_is_not_read) {
  const fs::path real = data.write("elsewhere.json", statusline_file(kNow, std::nullopt));
  fs::create_directories(data.path() / "ai-usage/claude");
  fs::create_symlink(real, data.path() / "ai-usage/claude/claude.json");
  EXPECT_EQ(answer_of(read()).source, "anthropicApi");
  fs::remove(data.path() / "ai-usage/claude/claude.json");
  ASSERT_EQ(::mkfifo((data.path() / "ai-usage/claude/claude.json").c_str(), 0600), 0);
  EXPECT_EQ(answer_of(read()).source, "anthropicApi");
}

TEST_F(ClaudeReaderTest, the_usage_report_is_run_in_a_private_folder_with_the_accounts_configuration) {
  install_claude(kUsageText);
  testing::ScopedEnv inherited("CLAUDE_CONFIG_DIR", "/somewhere/else");
  const UsageReading reading = answer_of(read());
  EXPECT_EQ(reading.source, "cli");
  EXPECT_EQ(reading.plan, "Max 5x");
  EXPECT_EQ(server.request_count(), 0u);

  account.id = "claude-work";
  account.slug = "Work";
  account.config_dir = (home.path() / ".claude-Work").string();
  EXPECT_EQ(answer_of(read()).source, "cli");

  const fs::path folder = temporary.path() / "quenda-notch-usage";
  const std::string args = "--print --no-session-persistence --strict-mcp-config /usage";
  EXPECT_EQ(runs(), (std::vector<std::string>{folder.string() + "|unset|" + args,
                                               folder.string() + "|" + account.config_dir + "|" + args}));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ClaudeReaderTest, a_kept_command_reading_is_used_for_less_than_five_minutes) {
  install_claude(kUsageText);
  const UsageReading kept{{LimitWindow{"session", std::nullopt, "session", 0.5, kNow + kMinute, 18'000'000}},
                          "cli", "Pro", Fidelity::Official};
  UsageReading handed_back = kept;
  handed_back.kept_cli = true;
  EXPECT_EQ(answer_of(read(false, CachedCliReading{kNow - 299'000, kept})), handed_back);
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(answer_of(read(false, CachedCliReading{kNow - 300'000, kept})).kept_cli);
  EXPECT_EQ(runs().size(), 1u);
  UsageReading expired = kept;
  expired.windows[0].resets_at_ms = kNow;
  EXPECT_FALSE(answer_of(read(false, CachedCliReading{kNow, expired})).kept_cli);
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(ClaudeReaderTest, a_hanging_claude_is_killed_with_its_child_and_the_endpoint_is_asked) {
  const fs::path child = home.path() / "child.pid";
  install_claude(kUsageText, "/bin/sleep 300 &\necho $! > " + child.string() + "\n/bin/sleep 300\n");
  settings.cli_limit = 500ms;
  EXPECT_EQ(answer_of(read()).source, "anthropicApi");
  const pid_t grandchild = std::stoi(testing::read_text(child));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(grandchild); }));
}

TEST_F(ClaudeReaderTest, the_command_is_not_run_in_a_working_folder_others_could_have_prepared) {
  install_claude(kUsageText);
  const fs::path folder = temporary.path() / "quenda-notch-usage";
  TempFolder planted;
  fs::create_symlink(planted.path(), folder);
  EXPECT_EQ(answer_of(read()).source, "anthropicApi") << "a link";
  fs::remove(folder);

  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
  EXPECT_EQ(answer_of(read()).source, "anthropicApi") << "writable by the group";
  fs::permissions(folder, fs::perms::owner_all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(answer_of(read()).source, "anthropicApi") << "another user's";
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(answer_of(read()).source, "cli") << "a private folder of this user is used";
}

TEST_F(ClaudeReaderTest, a_report_without_a_session_line_or_a_failed_run_goes_on_to_the_endpoint) {
  install_claude("Current week (all models): 45% used\n");
  EXPECT_EQ(answer_of(read()).source, "anthropicApi");
  home.script(".local/bin/claude", "echo 'Current session: 12% used'\nexit 1\n");
  EXPECT_EQ(answer_of(read()).source, "anthropicApi");
}

TEST_F(ClaudeReaderTest, in_back_off_without_local_figures_nothing_is_asked) {
  const UsageFailure failure = failure_of(read(true));
  EXPECT_EQ(failure, UsageFailure::rate_limited(kNow));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ClaudeReaderTest, the_endpoint_is_asked_with_the_accounts_token_and_its_answer_judged) {
  const UsageReading reading = answer_of(read());
  EXPECT_EQ(reading, (UsageReading{{LimitWindow{"session", std::nullopt, "session", 0.3, 1'767'240'000'000, 18'000'000},
                                    LimitWindow{"weekly_all", std::nullopt, "weeklyAll", 0.5, 1'767'571'200'000, 604'800'000}},
                                   "anthropicApi", "max", Fidelity::Official}));
  const testing::Request request = server.requests().at(0);
  EXPECT_EQ(request.target, "/api/oauth/usage");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-ant-token");
  EXPECT_EQ(request.header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(request.header("Accept"), "application/json");

  const struct {
    const char* name;
    std::string answer;
    UsageFailure failure;
  } cases[] = {
      {"unauthorised", testing::http_answer(401, "{}"), UsageFailure::of(Kind::NeedsAuth)},
      {"forbidden", testing::http_answer(403, "{}"), UsageFailure::of(Kind::NeedsAuth)},
      {"rate_limited", testing::http_answer(429, "", "Retry-After: 3600\r\n"), UsageFailure::rate_limited(kNow + 3'600'000)},
      {"server_error", testing::http_answer(500, "{}"), UsageFailure::http_status(500)},
      {"text_body", testing::http_answer(200, "<html>"), UsageFailure::http_status(200)},
      {"nothing_metered", testing::http_answer(200, "{}"), UsageFailure::of(Kind::NothingMetered)},
  };
  for (const auto& c : cases) {
    answer_with(c.answer);
    EXPECT_EQ(failure_of(read()), c.failure) << c.name;
  }
}

TEST_F(ClaudeReaderTest, credentials_decide_before_any_request) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<Kind> failure;      // none: read from the endpoint
  } cases[] = {
      {"missing", std::nullopt, Kind::NeedsAuth},
      {"not_json", "{", Kind::NeedsAuth},
      {"no_token", R"({"claudeAiOauth":{"expiresAt":1}})", Kind::SignedOutByOwner},
      {"empty_token", R"({"claudeAiOauth":{"accessToken":""}})", Kind::SignedOutByOwner},
      {"expires_now", R"({"claudeAiOauth":{"accessToken":"t","expiresAt":)" + std::to_string(kNow) + "}}", Kind::TokenExpired},
      {"token_at_the_top_level", "  " R"({"accessToken":"t"})" "\n", std::nullopt},
      {"token_with_a_line_break", R"({"accessToken":"t\r\nX-Evil: 1"})", Kind::NeedsAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.path() / ".claude/.credentials.json");
    if (c.file) home.write(".claude/.credentials.json", *c.file);
    const std::size_t before = server.request_count();
    const UsageOutcome outcome = read();
    if (c.failure) {
      EXPECT_EQ(failure_of(outcome).kind, *c.failure);
      EXPECT_EQ(server.request_count(), before);
    } else {
      EXPECT_EQ(answer_of(outcome).source, "anthropicApi");
      EXPECT_EQ(answer_of(outcome).plan, std::nullopt);
    }
  }
  fs::remove(home.path() / ".claude/.credentials.json");
  ASSERT_EQ(::mkfifo((home.path() / ".claude/.credentials.json").c_str(), 0600), 0);
  EXPECT_EQ(failure_of(read()).kind, Kind::NeedsAuth) << "a FIFO gives nothing, at once";
  if (::geteuid() != 0) {
    fs::remove(home.path() / ".claude/.credentials.json");
    home.write(".claude/.credentials.json", R"({"accessToken":"t"})");
    fs::permissions(home.path() / ".claude/.credentials.json", fs::perms::none);
    EXPECT_EQ(failure_of(read()).kind, Kind::AccessDenied);
  }
}

TEST(ClaudeUsageText, the_report_gives_its_windows_in_bar_order_and_its_plan) {
  ScopedTimeZone utc("UTC");
  const std::optional<UsageReading> reading = parse_cli_usage(kUsageText, kNow - 86'400'000);  // 31 December 2025
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows,
            (std::vector<LimitWindow>{
                {"session", std::nullopt, "session", 0.12, 1'767'366'000'000, 18'000'000},       // 2026-01-02 15:00
                {"weekly_all", std::nullopt, "weeklyAll", 0.45, 1'767'864'600'000, 604'800'000},  // 2026-01-08 09:30
                {"weekly_opus", std::nullopt, "Opus", 0.03, std::nullopt, 604'800'000}}));
  EXPECT_EQ(reading->source, "cli");
  EXPECT_EQ(reading->plan, "Max 5x");
}

TEST(ClaudeUsageText, lines_that_do_not_fit_are_skipped) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> ids;
  } cases[] = {
      {"no_session_line", "Current week (all models): 45% used\n", {}},
      {"space_before_percent", "Current session: 12 % used\n", {}},
      {"two_dots", "Current session: 1..2% used\n", {}},
      {"week_without_colon", "Current session: 1% used\nCurrent week (Opus) 3% used\n", {"session"}},
      {"first_session_wins", "Current session: 1% used\r\nCurrent session: 2% used\n  Current week (Sonnet 4): 5% used\n",
       {"session", "weekly_sonnet_4"}},
  };
  for (const auto& c : cases) {
    const std::optional<UsageReading> reading = parse_cli_usage(c.text, kNow);
    std::vector<std::string> ids;
    if (reading) {
      for (const LimitWindow& window : reading->windows) ids.push_back(window.id);
      EXPECT_EQ(reading->windows[0].used_fraction, 0.01) << c.name;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(ClaudeUsageText, reset_times_land_in_the_year_closest_to_now) {
  ScopedTimeZone utc("UTC");
  constexpr std::uint64_t kNewYearsEve = 1'767'139'200'000;  // 2025-12-31 00:00 UTC
  const struct {
    const char* text;
    std::optional<std::uint64_t> at;
  } cases[] = {
      {"Jan 2 at 3pm", 1'767'366'000'000},                    // 2026-01-02 15:00, the coming January
      {"Dec 30 at 11:15pm (UTC)", 1'767'136'500'000},          // 2025-12-30 23:15
      {"January 2 at 2:59PM", 1'767'365'940'000},
      {"Jan 2 at 12am", 1'767'312'000'000},                    // midnight
      {"3pm", std::nullopt},                                   // no month and day
      {"Feb 30 at 3pm", std::nullopt},
      {"Jan 2 at 13:00pm", std::nullopt},
      {"sometime", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_reset_ms(c.text, kNewYearsEve), c.at) << c.text;
}

TEST(ClaudeUsageText, a_local_time_a_clock_change_skips_or_repeats_is_taken_from_another_year) {
  ScopedTimeZone lisbon("Europe/Lisbon");
  constexpr std::uint64_t kMarch2026 = 1'772'323'200'000;  // 2026-03-01
  // 2026 skips 01:30 on 29 March and repeats it on 25 October; 2025 had neither on those days.
  EXPECT_EQ(cli_reset_ms("Mar 29 at 1:30am", kMarch2026), 1'743'211'800'000u);  // 2025-03-29 01:30 UTC
  EXPECT_EQ(cli_reset_ms("Oct 25 at 1:30am", kMarch2026), 1'761'352'200'000u);  // 2025-10-25 00:30 UTC
  EXPECT_EQ(cli_reset_ms("Mar 29 at 3:00am", kMarch2026), 1'774'749'600'000u);  // 2026-03-29 02:00 UTC
}

TEST(ClaudeUsageText, the_plan_comes_from_the_first_four_lines) {
  const struct {
    const char* text;
    std::optional<std::string> plan;
  } cases[] = {
      {"Claude MAX 20x\n", "MAX 20x"},
      {"plan: max 5x\n", "max 5x"},
      {"Max plan\n", "Max"},
      {"x\ny\nz\nClaude Pro\nTeam", "Pro"},
      {"x\ny\nz\nw\nClaude Pro", std::nullopt},
      {"Extra usage on\n", "Extra usage"},
      {"a team account\n", "team"},
      {"free\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_plan(c.text), c.plan) << c.text;
}

TEST(ClaudeEndpointAnswer, limits_come_first_and_the_old_members_fill_what_they_lack) {
  const std::optional<std::vector<LimitWindow>> windows = parse_claude_usage_response(
      R"({"limits":[)"
      R"({"kind":"seven_day_opus","percent":7,"resets_at":"2026-01-05T00:00:00Z","scope":{"model":{"display_name":"Opus 4.5"}}},)"
      R"({"kind":"five_hour","percent":10,"resets_at":"1969-12-31T23:59:59Z"},)"
      R"({"kind":"five_hour","percent":99,"resets_at":"2026-01-01T01:00:00Z"},)"
      R"({"kind":"seven_day","percent":20}],)"
      R"("five_hour":{"utilization":80,"resets_at":"2026-01-01T02:00:00Z"},)"
      R"("seven_day":{"utilization":40.5,"resets_at":"not a date"},)"
      R"("seven_day_sonnet":null})");
  ASSERT_TRUE(windows);
  EXPECT_EQ(*windows, (std::vector<LimitWindow>{
                          {"session", std::nullopt, "session", 0.1, 0, 18'000'000},
                          {"weekly_all", std::nullopt, "weeklyAll", 0.405, std::nullopt, 604'800'000},
                          {"seven_day_opus", std::nullopt, "Opus 4.5", 0.07, 1'767'571'200'000, std::nullopt}}));
  EXPECT_EQ(parse_claude_usage_response("{}"), std::vector<LimitWindow>{});
  EXPECT_EQ(parse_claude_usage_response("<html>"), std::nullopt);
}

TEST(ClaudeWindows, ids_labels_durations_and_order) {
  EXPECT_EQ(canonical_window_id("five_hour"), "session");
  EXPECT_EQ(canonical_window_id("seven_day"), "weekly_all");
  EXPECT_EQ(canonical_window_id("seven_day_opus"), "seven_day_opus");
  const struct {
    const char* id;
    const char* label;
    std::optional<std::uint64_t> duration;
  } cases[] = {
      {"session", "session", 18'000'000},
      {"weekly_all", "weeklyAll", 604'800'000},
      {"scoped", "perModel", std::nullopt},
      {"weekly_scoped", "perModel", 604'800'000},
      {"weekly_opus", "Opus", 604'800'000},
      {"weekly_sonnet_4", "Sonnet 4", 604'800'000},
      {"weekly_weekly_x", "X", 604'800'000},
      {"weekly_", "", 604'800'000},
      {"ßeta_max", "SSeta max", std::nullopt},
      {"élan", "Élan", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_label(c.id), c.label) << c.id;
    EXPECT_EQ(window_duration_ms(c.id), c.duration) << c.id;
  }
  std::vector<LimitWindow> windows;
  for (const char* id : {"weekly_sonnet", "weekly_all", "b", "weekly_opus", "session", "weekly", "a"}) {
    windows.push_back(LimitWindow{id, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt});
  }
  sort_windows(windows);
  std::vector<std::string> ids;
  for (const LimitWindow& window : windows) ids.push_back(window.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"session", "weekly_all", "a", "b", "weekly", "weekly_opus", "weekly_sonnet"}));
}

TEST(ClaudeProgram, found_in_the_users_folders_then_the_newest_nvm_then_the_system) {
  TempFolder home;
  TempFolder system;
  TempFolder path;
  testing::ScopedEnv path_env("PATH", path.path().string());
  EXPECT_EQ(find_claude_program(home.path(), {}), std::nullopt);
  const fs::path on_path = path.script("claude", "");
  EXPECT_EQ(find_claude_program(home.path(), {}), on_path);
  const fs::path system_claude = system.script("claude", "");
  EXPECT_EQ(find_claude_program(home.path(), {system.path() / "none", system_claude}), system_claude);
  for (const char* version : {"v20", "v20.9.0", "v22.3.0", "v20.11.1"}) home.script(std::string(".nvm/versions/node/") + version + "/bin/claude", "");
  EXPECT_EQ(nvm_versions_newest_first(home.path() / ".nvm/versions/node"),
            (std::vector<fs::path>{home.path() / ".nvm/versions/node/v22.3.0", home.path() / ".nvm/versions/node/v20.11.1",
                                   home.path() / ".nvm/versions/node/v20.9.0", home.path() / ".nvm/versions/node/v20"}));
  EXPECT_EQ(find_claude_program(home.path(), {system_claude}), home.path() / ".nvm/versions/node/v22.3.0/bin/claude");
  home.write(".npm-global/bin/claude", "not executable");
  EXPECT_EQ(find_claude_program(home.path(), {}), home.path() / ".nvm/versions/node/v22.3.0/bin/claude");
  const fs::path local = home.script(".local/bin/claude", "");
  EXPECT_EQ(find_claude_program(home.path(), {}), local);
}

}  // namespace
}  // namespace quenda::notch
