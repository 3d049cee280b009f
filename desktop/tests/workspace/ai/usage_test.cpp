/*
 * Checks how agent usage is read from status-line records and from Codex session logs, how rate
 * windows are labelled, when a record counts as stale, and how a cache gathers all sources. The
 * single-file readers run first, mostly over tables of inputs written into a fresh temporary home.
 * The cache tests then lay out a home and a data folder and read them through `UsageCache`, most
 * with a clock moved by hand. In those tests the steps build on each other: an expectation depends
 * on the files added and the time passed before it.
 */
#include "workspace/ai/usage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "lib/clock.h"
#include "support.h"

namespace quenda::ai {
namespace {

using testing::Home;
namespace fs = std::filesystem;

// One window the reader accepts, kept as raw JSON so that a case built on it stands or falls by
// what the case adds. It has a null `windowMinutes` and a label with a non-ASCII letter, so both
// are covered wherever it is used.
constexpr const char* kWindow = R"({"id": "five_hour", "label": "Sessão", "usedPercent": 42, "windowMinutes": null, "resetsAtMs": 1700000000000})";

// Splices `members` in after the windows array and supplies the comma itself, so callers pass bare
// members such as `"plan": 3`. With an empty string no comma is written, since a trailing one
// would make the JSON invalid.
std::string record_with(const std::string& members) {
  return std::string(R"({"agent": "Claude Code", "format": 3, "windows": [)") + kWindow + "]" +
         (members.empty() ? "" : ", " + members) + "}";
}

// One wrong field rejects the whole record instead of being dropped, while unknown keys of any
// shape are accepted. Most bad rows differ from a readable record in one respect only, so a
// failure points at a single rule.
TEST(StatuslineFile, unreadable_records_are_left_out_instead_of_half_read) {
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"a sound record", record_with(R"("updatedAtMs": 5)"), true},
      {"an extra key of any kind", record_with(R"("raw": {"x": [1, 2]}, "other": null)"), true},
      {"a key given twice", record_with(R"("plan": "pro", "plan": "max")"), false},
      {"a key given twice inside a window",
       R"({"windows": [{"id": "a", "id": "b", "label": "x", "usedPercent": 1}]})", false},
      {"a plan that is a number", record_with(R"("plan": 3)"), false},
      {"window minutes with a fraction",
       R"({"windows": [{"id": "a", "label": "x", "usedPercent": 1, "windowMinutes": 300.5}]})", false},
      {"negative window minutes",
       R"({"windows": [{"id": "a", "label": "x", "usedPercent": 1, "windowMinutes": -1}]})", false},
      {"a window without usedPercent", R"({"windows": [{"id": "a", "label": "x"}]})", false},
      {"sessions that are null", record_with(R"("sessions": null)"), false},
      {"a session that is not an object", record_with(R"("sessions": [1])"), false},
      {"a negative updatedAtMs", record_with(R"("updatedAtMs": -5)"), false},
      {"text after the record", record_with("") + " {}", false},
      {"no windows", R"({"profile": "claude", "windows": []})", false},
      {"not an object", "[]", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    Home home;
    const fs::path file = home.add("claude.json", c.text);
    EXPECT_EQ(read_statusline_file(file, "claude", std::nullopt, kStatuslineSource).has_value(), c.readable)
        << c.name;
  }
}

// Fields that are blank or null count as missing: the profile falls back to the name passed in,
// the config folder to the folder passed in, and the profile name to nothing. The sessions are
// written oldest first, so finding `b` in front proves that they were sorted.
TEST(StatuslineFile, blank_fields_fall_back_and_sessions_come_newest_first) {
  Home home;
  const fs::path file = home.add("work.json", std::string(R"({"profile": "  ", "configDir": "", "profileName": " ", "model": null,
      "sessions": [{"sessionId": "a", "model": "a", "updatedAtMs": 100},
                   {"sessionId": "b", "model": "b", "updatedAtMs": 200, "effort": "high", "contextUsedPercent": 12.5}],
      "windows": [)") + kWindow + "]}");
  std::optional<AgentUsage> usage = read_statusline_file(file, "work", home.path() / ".claude", kStatuslineSource);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->profile, "work");
  EXPECT_EQ(usage->config_dir, (home.path() / ".claude").string());
  EXPECT_EQ(usage->profile_name, std::nullopt);
  // The record's own model is null, so the model comes from the newest session: 200 is later than
  // 100, which gives `b`.
  EXPECT_EQ(usage->model, "b");
  ASSERT_EQ(usage->sessions.size(), 2u);
  EXPECT_EQ(usage->sessions[0].session_id, "b");
  EXPECT_TRUE(usage->stale);  // no updatedAtMs
  // Compares the exact text, so key order and the treatment of missing values are fixed too. A
  // missing `cwd` is written as null, but session `a` leaves out `effort` and `contextUsedPercent`
  // altogether. The 42 read from the file comes out as 42.0.
  EXPECT_EQ(agent_usage_json(*usage).dump(),
            R"({"agent":"Claude Code","profile":"work","configDir":")" + (home.path() / ".claude").string() +
                R"(","profileName":null,"model":"b","sessions":[{"sessionId":"b","cwd":null,"model":"b","effort":"high","contextUsedPercent":12.5,"updatedAtMs":200},{"sessionId":"a","cwd":null,"model":"a","updatedAtMs":100}],"plan":null,"windows":[{"id":"five_hour","label":"Sessão","usedPercent":42.0,"windowMinutes":null,"resetsAtMs":1700000000000}],"updatedAtMs":0,"stale":true,"source":"statusline"})");
}

// A time one minute ahead of `now` must count as fresh. The times are unsigned, so a plain `now -
// updated` would wrap to a huge age and call it stale.
TEST(StatuslineFile, stale_only_after_six_hours) {
  const std::uint64_t now = now_ms();
  const struct {
    std::uint64_t updated;
    bool stale;
  } cases[] = {{0, true}, {now, false}, {now - kStaleAfterMs + 60'000, false}, {now - kStaleAfterMs - 60'000, true},
               {now + 60'000, false}};
  for (const auto& c : cases) EXPECT_EQ(is_stale(c.updated, now), c.stale) << c.updated;
  // The limit itself is still fresh: an age of exactly `kStaleAfterMs` is not stale, and one
  // millisecond more is.
  EXPECT_FALSE(is_stale(1000, 1000 + kStaleAfterMs));
  EXPECT_TRUE(is_stale(1000, 1001 + kStaleAfterMs));
}

// Lengths are rounded to whole hours or days with halves going up: 90 minutes is 1.5 h and gives
// `2 h`, 2160 minutes is 1.5 days and gives `2 d`. 60 minutes stays in minutes, 10080 (seven days)
// has its own word, and a window without a usable length is called `Plano`. A bad length or reset
// time is only dropped, unlike in a status-line record, but a `used_percent` that is not a number
// loses the window.
TEST(CodexRateWindow, labels_follow_the_window_length) {
  const struct {
    const char* value;
    std::optional<std::string> label;
    // `resets` is in milliseconds while the input's `resets_at` is in seconds, so 1700000000
    // becomes 1700000000000. The largest 64-bit value stays at that maximum instead of wrapping
    // when multiplied.
    std::optional<std::uint64_t> minutes, resets;
  } cases[] = {
      {R"({"used_percent": 10, "window_minutes": 300})", "5 h", 300, std::nullopt},
      {R"({"used_percent": 10, "window_minutes": 90})", "2 h", 90, std::nullopt},
      {R"({"used_percent": 10, "window_minutes": 2880})", "2 d", 2880, std::nullopt},
      {R"({"used_percent": 10, "window_minutes": 2160})", "2 d", 2160, std::nullopt},
      {R"({"used_percent": 10, "window_minutes": 60})", "60 min", 60, std::nullopt},
      {R"({"used_percent": 10, "window_minutes": 0})", "0 min", 0, std::nullopt},
      {R"({"used_percent": 10, "window_minutes": 10080})", "Semana", 10080, std::nullopt},
      {R"({"used_percent": 10, "resets_at": 1700000000})", "Plano", std::nullopt, 1700000000000},
      {R"({"used_percent": 10, "resets_at": 18446744073709551615})", "Plano", std::nullopt, 18446744073709551615u},
      {R"({"used_percent": 10, "window_minutes": -5, "resets_at": 1.5})", "Plano", std::nullopt, std::nullopt},
      {R"({"used_percent": "10"})", std::nullopt, std::nullopt, std::nullopt},
      {R"([1])", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<UsageWindow> window = codex_rate_window(host::Json::parse(c.value), "primary");
    // This has to be an ASSERT: the lines below dereference `c.label`, which is set only when a
    // window is expected.
    ASSERT_EQ(window.has_value(), c.label.has_value()) << c.value;
    if (!window) continue;
    EXPECT_EQ(window->label, *c.label) << c.value;
    EXPECT_EQ(window->window_minutes, c.minutes) << c.value;
    EXPECT_EQ(window->resets_at_ms, c.resets) << c.value;
  }
}

// Builds one log line around `limits`, a raw JSON object, either inside an event's payload or at
// the top level. It adds no newline, so a case can also end its file without one.
std::string rate_line(const std::string& limits, bool nested) {
  return nested ? R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":)" + limits + "}}"
                : R"({"rate_limits":)" + limits + "}";
}

// Lines without rate limits are skipped on the way back from the end, but a broken line that
// mentions them ends the search with no result. Windows are sorted by length, so `secondary` with
// 300 minutes comes before `primary` with 10080.
TEST(CodexSessionFile, takes_the_last_rate_limit_line) {
  const std::string sound = R"({"primary":{"used_percent":20,"window_minutes":10080},"secondary":{"used_percent":5,"window_minutes":300},"plan_type":"plus"})";
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> first_window;
  } cases[] = {
      {"nested under payload, windows shortest first", rate_line(sound, true) + "\n", "secondary"},
      {"at the top level", rate_line(sound, false), "secondary"},
      {"a later line without rate limits",
       rate_line(R"({"primary":{"used_percent":1}})", true) + "\n{\"type\":\"other\"}\n", "primary"},
      {"a malformed last rate-limit line hides a sound earlier one",
       rate_line(sound, true) + "\n{\"rate_limits\": {\n", std::nullopt},
      {"rate limits without a window", rate_line(R"({"primary":{"used":1}})", true), std::nullopt},
      {"no rate limits", "{\"a\":1}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Home home;
    const fs::path file = home.add("s.jsonl", c.text);
    std::optional<AgentUsage> usage = read_codex_session_file(file, home.path() / ".codex-work");
    ASSERT_EQ(usage.has_value(), c.first_window.has_value()) << c.name;
    if (!usage) continue;
    EXPECT_EQ(usage->windows.front().id, *c.first_window) << c.name;
    // The profile is the Codex folder's name without its leading dot.
    EXPECT_EQ(usage->profile, "codex-work") << c.name;
    EXPECT_EQ(usage->agent, kCodexAgent) << c.name;
    EXPECT_EQ(usage->source, kCodexSessionSource) << c.name;
  }
}

TEST(CodexSessionFile, large_file_is_read_from_its_end) {
  Home home;
  // The two usable lines are separated by 300,000 bytes that are not JSON. A result of 99 would
  // mean that the first line was taken, 7 that the last one was.
  std::string text = rate_line(R"({"primary":{"used_percent":99}})", false) + "\n" + std::string(300'000, 'x') + "\n" +
                     rate_line(R"({"primary":{"used_percent":7}})", false) + "\n";
  const fs::path file = home.add("s.jsonl", text);
  std::optional<AgentUsage> usage = read_codex_session_file(file, home.path() / ".codex");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->windows.front().used_percent, 7);
}

// Sets access and modification time to a whole second. Call it after the file is written, because
// writing moves the modification time back to the present.
void set_mtime(const fs::path& file, std::int64_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(file.c_str(), times);
}

// A clock the test moves by hand.
struct ManualClock {
  // Starts at the real time and then stands still until a test adds to it.
  UsageCache::Clock::time_point now = UsageCache::Clock::now();
  std::function<UsageCache::Clock::time_point()> function() {
    // Captures `this`, so later changes to `now` reach the cache. The clock must therefore outlive
    // the cache and stay in place, which is why the tests declare it first.
    return [this] { return now; };
  }
};

TEST(UsageCacheRead, empty_without_any_source) {
  Home home;
  UsageCache cache;
  EXPECT_TRUE(cache.read(home.path(), home.path() / "data", {}).empty());
}

TEST(UsageCacheRead, per_profile_records_hide_the_legacy_file) {
  Home home;
  const fs::path data = home.path() / "data";
  const std::string legacy = R"({"windows": [)" + std::string(kWindow) + "]}";
  // The record names no profile or config folder, so the `claude` and `.claude` expected below are
  // fallbacks.
  home.add("data/ai-usage/claude.json", legacy);

  ManualClock clock;
  UsageCache cache(clock.function());
  std::vector<AgentUsage> usage = cache.read(home.path(), data, {});
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].profile, "claude");
  EXPECT_EQ(usage[0].config_dir, (home.path() / ".claude").string());
  EXPECT_EQ(usage[0].source, kLegacyStatuslineSource);

  // Unreadable per-profile files and the writer's own files leave the legacy file in use.
  home.add("data/ai-usage/claude/broken.json", "{");
  home.add("data/ai-usage/claude/claude.lock", "");
  // Holds a readable record on purpose: only its name can keep it out.
  home.add("data/ai-usage/claude/claude.json.4242.tmp", legacy);
  // Moves past the two seconds for which an answer is reused; otherwise the next read would not
  // see the new files.
  clock.now += std::chrono::seconds(2);
  EXPECT_EQ(cache.read(home.path(), data, {}).at(0).source, kLegacyStatuslineSource);

  home.add("data/ai-usage/claude/work.json", record_with(R"("profile": "claude-work")"));
  // Claims the same profile as `work.json`, so the two must end up as one entry. With `b.json`,
  // whose blank profile falls back to the file's name, three readable files give two entries.
  home.add("data/ai-usage/claude/again.json.json", record_with(R"("profile": "claude-work")"));
  home.add("data/ai-usage/claude/b.json", record_with(R"("profile": "")"));
  clock.now += std::chrono::seconds(2);
  usage = cache.read(home.path(), data, {});
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].profile, "b");
  EXPECT_EQ(usage[1].profile, "claude-work");
  EXPECT_EQ(usage[1].source, kStatuslineSource);
}

TEST(UsageCacheRead, answer_is_reused_for_two_seconds) {
  Home home;
  const fs::path data = home.path() / "data";
  home.add("data/ai-usage/claude/claude.json", record_with(""));
  ManualClock clock;
  UsageCache cache(clock.function());
  ASSERT_EQ(cache.read(home.path(), data, {}).size(), 1u);

  home.add("data/ai-usage/claude/work.json", record_with(R"("profile": "claude-work")"));
  clock.now += std::chrono::milliseconds(1999);
  EXPECT_EQ(cache.read(home.path(), data, {}).size(), 1u);
  // The age is now exactly 2000 ms and the folder is read again. It also shows that the read at
  // 1999 ms did not restart the period.
  clock.now += std::chrono::milliseconds(1);
  EXPECT_EQ(cache.read(home.path(), data, {}).size(), 2u);
}

// Two periods overlap here: the finished answer lasts two seconds, the choice of session file
// fifteen. Both files lie in the same day's folder, so the modification time decides between them.
TEST(UsageCacheRead, codex_file_choice_is_kept_for_fifteen_seconds) {
  Home home;
  const fs::path data = home.path() / "data";
  const fs::path old_file = home.add(".codex/sessions/2025/05/01/a.jsonl", rate_line(R"({"primary":{"used_percent":1}})", true));
  set_mtime(old_file, 1'700'000'000);
  ManualClock clock;
  UsageCache cache(clock.function());
  std::vector<AgentUsage> usage = cache.read(home.path(), data, {});
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].updated_at_ms, 1'700'000'000'000u);
  EXPECT_EQ(usage[0].windows[0].label, "Plano");

  // A newer file is not chosen before the scan is 15 s old, but the chosen file is read afresh.
  const fs::path new_file = home.add(".codex/sessions/2025/05/01/b.jsonl", rate_line(R"({"primary":{"used_percent":2}})", true));
  set_mtime(new_file, 1'700'000'100);
  home.add(".codex/sessions/2025/05/01/a.jsonl", rate_line(R"({"primary":{"used_percent":3}})", true));
  // Rewriting the file made it the newest, so its old time is put back; otherwise the scan at 15 s
  // would pick it again instead of `b.jsonl`.
  set_mtime(old_file, 1'700'000'000);
  clock.now += std::chrono::seconds(13);
  EXPECT_EQ(cache.read(home.path(), data, {}).at(0).windows[0].used_percent, 3);
  clock.now += std::chrono::seconds(2);
  EXPECT_EQ(cache.read(home.path(), data, {}).at(0).windows[0].used_percent, 2);

  // Other Codex folders from the terminals make a new scan at once.
  const fs::path elsewhere = home.path() / "elsewhere";
  home.add("elsewhere/sessions/2025/01/01/c.jsonl", rate_line(R"({"primary":{"used_percent":4}})", true));
  clock.now += std::chrono::seconds(2);
  // Only two seconds have passed since the last scan, so the second entry can appear only because
  // the changed folder list forced a new one.
  usage = cache.read(home.path(), data, {elsewhere});
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].config_dir, elsewhere.string());
}

TEST(UsageCacheRead, codex_looks_at_the_three_newest_days_and_each_folder_once) {
  Home home;
  const fs::path data = home.path() / "data";
  const struct {
    const char* day;
    int used;
    std::int64_t mtime;
  } files[] = {{"2025/05/01", 1, 100}, {"2025/04/30", 2, 200}, {"2025/04/29", 3, 300}, {"2025/04/28", 4, 900}};
  for (const auto& f : files) {
    const fs::path file = home.add(std::string(".codex/sessions/") + f.day + "/s.jsonl",
                                   rate_line(R"({"primary":{"used_percent":)" + std::to_string(f.used) + "}}", true));
    set_mtime(file, 1'700'000'000 + f.mtime);
  }
  home.add(".codex/sessions/2025/04/27/not-a-session.txt", "x");
  // The link leads to the folder already searched under the home. Comparing paths as plain text
  // would list it twice.
  fs::create_symlink(home.path() / ".codex", home.path() / "codex-link");

  UsageCache cache;
  std::vector<AgentUsage> usage = cache.read(home.path(), data, {home.path() / "codex-link"});
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].windows[0].used_percent, 3);
  EXPECT_EQ(usage[0].profile, "codex");
}

// Upper and lower case are treated alike, as `ID_RSA.pub` and `cert.PEM` show.
TEST(SensitiveFileName, secrets_are_recognised_by_name) {
  for (const char* name : {".env", "ID_RSA.pub", "api-token.txt", "cert.PEM", "db.kdbx", "my_credentials",
                           "service-account.json", "server.key"}) {
    EXPECT_TRUE(is_sensitive_file_name(name)) << name;
  }
  // Near misses: `key` inside a longer word and `pem` without a dot before it must not match.
  for (const char* name : {"keys.txt", "monkey", "notes.md", "", "pem"}) {
    EXPECT_FALSE(is_sensitive_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace quenda::ai
