// The usage records' JSON forms and the cache file: what the page and usage.json get, and what a
// file must hold to be read back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "notch/usage/cache.h"
#include "notch/usage/records.h"
#include "fixtures.h"

namespace quenda::notch {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// The second member, the group, is left absent and the label is always "session", so tests that
// need either build a LimitWindow directly.
LimitWindow window(std::string id, std::optional<double> used, std::optional<std::uint64_t> resets = std::nullopt,
                   std::optional<std::uint64_t> duration = std::nullopt) {
  return LimitWindow{std::move(id), std::nullopt, "session", used, resets, duration};
}

// The shared starting point of most tests here. Account, plan, fidelity and weekly id keep their
// defaults, which is what the expected texts rely on: a change to any value here also changes the
// literal JSON in the compact and pretty tests. The window is 12 % used and lasts 18,000,000 ms,
// that is five hours.
ProviderSnapshot claude_snapshot() {
  ProviderSnapshot snapshot;
  snapshot.id = "claude";
  snapshot.provider = "claude";
  snapshot.label = "ana";
  snapshot.config_dir = "/home/ana/.claude";
  snapshot.status = ProviderStatus::ok();
  snapshot.windows = {window("session", 0.12, 1'700'000'000'000, 18'000'000)};
  snapshot.headline_id = "session";
  snapshot.fetched_at_ms = 1'700'000'000'000;
  snapshot.source = "cli";
  return snapshot;
}

// The comparison is on the text and not on parsed JSON, because parsing would hide a change in
// member order. The first text has no account, plan or weeklyId at all, rather than nulls.
TEST(UsageJson, compact_form_keeps_member_order_and_leaves_absent_members_out) {
  ProviderSnapshot snapshot = claude_snapshot();
  EXPECT_EQ(snapshot_json(snapshot).dump(),
            R"({"id":"claude","provider":"claude","label":"ana","configDir":"/home/ana/.claude","fidelity":"official",)"
            R"("status":{"kind":"ok"},"windows":[{"id":"session","label":"session","usedFraction":0.12,)"
            R"("resetsAtMs":1700000000000,"durationMs":18000000}],"headlineId":"session","fetchedAtMs":1700000000000,)"
            R"("source":"cli"})");
  // The second half turns the case round: the optional snapshot members are filled and the window
  // loses its numbers, which shows where each optional member stands. The headline id still names
  // "session" although no such window is left, so writing does not check that the id matches a
  // window.
  snapshot.account = "ana@example.com";
  snapshot.plan = "Max 5x";
  snapshot.fidelity = Fidelity::Derived;
  snapshot.weekly_id = "weekly_all";
  snapshot.windows = {LimitWindow{"spark", "Spark", "duration", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(snapshot_json(snapshot).dump(),
            R"({"id":"claude","provider":"claude","label":"ana","account":"ana@example.com","configDir":"/home/ana/.claude",)"
            R"("plan":"Max 5x","fidelity":"derived","status":{"kind":"ok"},"windows":[{"id":"spark","group":"Spark",)"
            R"("label":"duration"}],"headlineId":"session","weeklyId":"weekly_all","fetchedAtMs":1700000000000,"source":"cli"})");
}

TEST(UsageJson, used_fraction_is_the_shortest_round_trip_with_a_fraction_part_and_null_when_not_finite) {
  // A whole number keeps ".0", and 0.1 + 0.2 needs all 17 digits to read back as the same double.
  // A value that is not finite is still written, as null, while an absent value leaves the member
  // out, as the compact test shows.
  const struct {
    double used;
    const char* text;
  } cases[] = {
      {0.12, "0.12"},
      {1, "1.0"},
      {0, "0.0"},
      {1.3, "1.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // Reset and duration are absent, so usedFraction is the last member and the closing brace can
    // follow the number directly.
    EXPECT_EQ(window_json(window("w", c.used)).dump(), std::string(R"({"id":"w","label":"session","usedFraction":)") + c.text + "}")
        << c.text;
  }
}

TEST(UsageJson, every_status_kind_has_its_payload_in_order) {
  using Kind = ProviderStatus::Kind;
  // Only stale carries a time, and only unsupported and error carry a message; detail is left out
  // when the error was made without one.
  const struct {
    ProviderStatus status;
    const char* text;
  } cases[] = {
      {ProviderStatus::ok(), R"({"kind":"ok"})"},
      {ProviderStatus::stale(42), R"({"kind":"stale","sinceMs":42})"},
      {ProviderStatus::of(Kind::NeedsAuth), R"({"kind":"needsAuth"})"},
      {ProviderStatus::of(Kind::SignedOutByOwner), R"({"kind":"signedOutByOwner"})"},
      {ProviderStatus::of(Kind::AccessDenied), R"({"kind":"accessDenied"})"},
      {ProviderStatus::unsupported("nothingMetered"), R"({"kind":"unsupported","message":"nothingMetered"})"},
      {ProviderStatus::error("timeout"), R"({"kind":"error","message":"timeout"})"},
      {ProviderStatus::error("http", "503"), R"({"kind":"error","message":"http","detail":"503"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_json(c.status).dump(), c.text);
    // And it reads back as the same status.
    ProviderSnapshot snapshot = claude_snapshot();
    // A status is read back as part of a snapshot, so it is put into an otherwise complete one.
    // Comparing the whole snapshot also shows that no neighbouring member was disturbed.
    snapshot.status = c.status;
    EXPECT_EQ(snapshot_from_json(snapshot_json(snapshot)), snapshot) << c.text;
  }
}

TEST(UsageJson, pretty_form_has_two_space_indent_and_no_final_line_feed) {
  // Both top-level members are written even when empty, and an empty array or object stays on one
  // line.
  EXPECT_EQ(archive_json(Archive{}).dump(2), "{\n  \"snapshots\": [],\n  \"backoff\": {}\n}");
  Archive archive;
  ProviderSnapshot snapshot = claude_snapshot();
  // A window without reset and duration keeps the expected text short, and the value 1 shows that
  // the ".0" is kept in the indented form too.
  snapshot.windows = {window("session", 1)};
  archive.snapshots = {snapshot};
  archive.backoff = {{"codex", 5}};
  EXPECT_EQ(archive_json(archive).dump(2),
            "{\n"
            "  \"snapshots\": [\n"
            "    {\n"
            "      \"id\": \"claude\",\n"
            "      \"provider\": \"claude\",\n"
            "      \"label\": \"ana\",\n"
            "      \"configDir\": \"/home/ana/.claude\",\n"
            "      \"fidelity\": \"official\",\n"
            "      \"status\": {\n"
            "        \"kind\": \"ok\"\n"
            "      },\n"
            "      \"windows\": [\n"
            "        {\n"
            "          \"id\": \"session\",\n"
            "          \"label\": \"session\",\n"
            "          \"usedFraction\": 1.0\n"
            "        }\n"
            "      ],\n"
            "      \"headlineId\": \"session\",\n"
            "      \"fetchedAtMs\": 1700000000000,\n"
            "      \"source\": \"cli\"\n"
            "    }\n"
            "  ],\n"
            "  \"backoff\": {\n"
            "    \"codex\": 5\n"
            "  }\n"
            "}");
}

// A snapshot object with one member replaced (or, with a null Json, removed).
std::string snapshot_text_with(const char* key, std::optional<std::string> raw) {
  // `raw` is JSON text, so a string value brings its own quotes. The text "null" stores a JSON
  // null, which is a different case from nullopt, where the member is removed: the table below
  // needs both.
  Json snapshot = snapshot_json(claude_snapshot());
  if (raw) snapshot[key] = Json::parse(*raw);
  else snapshot.erase(key);
  // No backoff member is written, so each accepted case built here also shows that it may be left
  // out.
  return R"({"snapshots":[)" + snapshot.dump() + "]}";
}

TEST(UsageJson, reading_rules_fail_the_whole_read_on_any_broken_rule) {
  // Accepted are unknown members, null for an optional member, and any text as provider. Refused
  // are a missing or null required member, a wrong type, an unknown fidelity or status kind, and a
  // time that is negative, fractional or too large: 18446744073709551616 is 2^64, one more than 64
  // bits can hold. A repeated member name is refused as well, where many JSON readers would
  // quietly keep the last one.
  const struct {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"whole_snapshot", snapshot_text_with("id", R"("claude")"), true},
      {"extra_top_level_member", R"({"version":3,"snapshots":[],"backoff":{}})", true},
      {"empty_object", "{}", true},
      {"unknown_member_in_snapshot", snapshot_text_with("later", "[1,2]"), true},
      {"null_optional_member", snapshot_text_with("account", "null"), true},
      {"any_provider_text", snapshot_text_with("provider", R"("gemini")"), true},
      {"manual_fidelity", snapshot_text_with("fidelity", R"("manual")"), true},
      {"status_kind_ignores_unnamed_members", snapshot_text_with("status", R"({"kind":"ok","sinceMs":"x"})"), true},
      {"error_without_detail", snapshot_text_with("status", R"({"kind":"error","message":"timeout","detail":null})"), true},
      {"integer_used_fraction", snapshot_text_with("windows", R"([{"id":"w","label":"l","usedFraction":1}])"), true},
      {"missing_config_dir", snapshot_text_with("configDir", std::nullopt), false},
      {"missing_windows", snapshot_text_with("windows", std::nullopt), false},
      {"null_label", snapshot_text_with("label", "null"), false},
      {"number_as_account", snapshot_text_with("account", "5"), false},
      {"unknown_fidelity", snapshot_text_with("fidelity", R"("guessed")"), false},
      {"unknown_kind", snapshot_text_with("status", R"({"kind":"fine"})"), false},
      {"stale_without_since", snapshot_text_with("status", R"({"kind":"stale"})"), false},
      {"unsupported_without_message", snapshot_text_with("status", R"({"kind":"unsupported"})"), false},
      {"error_with_numeric_detail", snapshot_text_with("status", R"({"kind":"error","message":"http","detail":503})"), false},
      {"negative_fetched_at", snapshot_text_with("fetchedAtMs", "-1"), false},
      {"fractional_fetched_at", snapshot_text_with("fetchedAtMs", "1.5"), false},
      {"too_large_fetched_at", snapshot_text_with("fetchedAtMs", "18446744073709551616"), false},
      {"text_used_fraction", snapshot_text_with("windows", R"([{"id":"w","label":"l","usedFraction":"0.5"}])"), false},
      {"window_without_label", snapshot_text_with("windows", R"([{"id":"w"}])"), false},
      {"fractional_reset", snapshot_text_with("windows", R"([{"id":"w","label":"l","resetsAtMs":2.5}])"), false},
      {"null_snapshots", R"({"snapshots":null})", false},
      {"null_backoff", R"({"backoff":null})", false},
      {"negative_backoff", R"({"backoff":{"codex":-5}})", false},
      {"repeated_member_deep_inside", R"({"snapshots":[],"backoff":{"codex":1,"codex":2}})", false},
      {"trailing_data", "{} {}", false},
      {"not_json", "{", false},
      {"not_an_object", "[]", false},
  };
  for (const auto& c : cases) {
    // One broken snapshot or back-off gives no archive at all, not an archive with the good parts.
    EXPECT_EQ(archive_from_text(c.text).has_value(), c.reads) << c.name;
  }
  // The table asks only whether a text reads, so the values are checked here: a null account comes
  // back as absent.
  const std::optional<Archive> nulls = archive_from_text(snapshot_text_with("account", "null"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->snapshots.at(0).account);
  // Replacing the id with the same id leaves the snapshot as it was, which makes this a full round
  // trip.
  const std::optional<Archive> whole = archive_from_text(snapshot_text_with("id", R"("claude")"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->snapshots.at(0), claude_snapshot());
}

TEST(UsageCache, a_loaded_snapshot_is_stale_since_its_reading_and_expired_backoff_is_dropped) {
  TempFolder data;
  // The clock is passed in as a number, so the limit can be tested to the millisecond. It lies far
  // before the snapshots' reading time, and they load all the same.
  constexpr std::uint64_t kNow = 2'000'000;
  // Both snapshots keep the id "claude"; only the label tells which of them survived.
  ProviderSnapshot first = claude_snapshot();
  first.label = "first";
  ProviderSnapshot second = claude_snapshot();
  second.label = "second";
  second.status = ProviderStatus::error("timeout");
  // A back-off that ends exactly now (2,000,000) counts as expired, and one that ends a
  // millisecond later (2,000,001) is kept.
  Archive archive{{first, second}, {{"due", kNow}, {"later", kNow + 1}}};
  // The file is placed by its literal name and loaded through usage_cache_path, which also pins
  // down where that function looks below the data folder.
  data.write("notch/usage.json", archive_json(archive).dump(2));

  const StoredUsage stored = load_usage_cache(usage_cache_path(data.path()), kNow);
  // This must stop the test when it fails, because at() below would throw on an empty map.
  ASSERT_EQ(stored.snapshots.size(), 1u);
  const ProviderSnapshot& loaded = stored.snapshots.at("claude");
  EXPECT_EQ(loaded.label, "second") << "a later snapshot of the same id replaces an earlier one";
  // The stored error is replaced: whatever status was written, the loaded snapshot is stale since
  // the time it was fetched.
  EXPECT_EQ(loaded.status, ProviderStatus::stale(second.fetched_at_ms));
  EXPECT_EQ(stored.backoff, (std::map<std::string, std::uint64_t>{{"later", kNow + 1}}));
}

TEST(UsageCache, a_file_that_is_not_ours_loads_nothing_and_never_blocks) {
  TempFolder data;
  const fs::path file = usage_cache_path(data.path());
  // The folder exists from the start, so the first case lacks only the file itself.
  fs::create_directories(file.parent_path());
  EXPECT_TRUE(load_usage_cache(file, 0).snapshots.empty()) << "missing file";

  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A loader
  // that opened it in the plain way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(load_usage_cache(file, 0).backoff.empty()) << "a FIFO gives nothing at once";
  // Each case puts something else at the same path, so the previous entry has to go first.
  fs::remove(file);

  // The target is a valid archive with a back-off of 99, which is later than the time 0 passed to
  // the loader. It would be returned if the link were followed, so an empty result proves that it
  // was not.
  const fs::path elsewhere = data.write("elsewhere.json", R"({"backoff":{"codex":99}})");
  fs::create_symlink(elsewhere, file);
  EXPECT_TRUE(load_usage_cache(file, 0).backoff.empty()) << "a link in place of the file is not followed";
  fs::remove(file);

  fs::create_directory(file);
  EXPECT_TRUE(load_usage_cache(file, 0).backoff.empty()) << "a folder";
}

TEST(UsageCache, write_keeps_only_snapshots_with_windows_in_id_order_and_every_backoff) {
  TempFolder data;
  const fs::path file = usage_cache_path(data.path());
  // This snapshot has no windows, which is the reason it is not written.
  ProviderSnapshot placeholder;
  placeholder.id = "a-placeholder";
  placeholder.provider = "codex";
  placeholder.label = "Codex";
  placeholder.config_dir = "/home/ana/.codex";
  placeholder.status = ProviderStatus::of(ProviderStatus::Kind::NeedsAuth);
  ProviderSnapshot zed = claude_snapshot();
  zed.id = "zed";
  ProviderSnapshot alpha = claude_snapshot();
  alpha.id = "alpha";
  // The map is already sorted by key, whatever the order in this list: a-placeholder, alpha, zed.
  const std::map<std::string, ProviderSnapshot> snapshots{{"zed", zed}, {"a-placeholder", placeholder}, {"alpha", alpha}};
  const std::map<std::string, std::uint64_t> backoff{{"a-placeholder", 9'000'000}};

  // Nothing has made the notch folder yet, so the read below succeeds only if the writer creates
  // it.
  write_usage_cache(file, snapshots, backoff);
  const std::string text = testing::read_text(file);
  EXPECT_FALSE(text.ends_with('\n'));
  const std::optional<Archive> archive = archive_from_text(text);
  ASSERT_TRUE(archive);
  // The two indexed reads below need exactly this size, so a mismatch ends the test here.
  ASSERT_EQ(archive->snapshots.size(), 2u);
  EXPECT_EQ(archive->snapshots[0].id, "alpha");
  EXPECT_EQ(archive->snapshots[1].id, "zed");
  EXPECT_EQ(archive->backoff, backoff) << "the placeholder's back-off stays";
  // Nothing but the file is left in the folder: the temporary file was renamed over it.
  std::vector<fs::path> entries;
  // Only names are collected; a temporary file left behind would show up as a second entry.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<fs::path>{"usage.json"});
}

TEST(UsageCache, a_failed_write_leaves_the_previous_file) {
  TempFolder data;
  const fs::path file = usage_cache_path(data.path());
  // The first write needs the folder writable, and it leaves one snapshot in the file to compare
  // with later.
  write_usage_cache(file, {{"claude", claude_snapshot()}}, {});
  const std::string before = testing::read_text(file);
  // Root ignores permission bits, so the write would succeed. The check stands before the
  // permission change, so skipping leaves nothing to restore.
  if (::geteuid() == 0) GTEST_SKIP() << "the folder's permissions do not stop root";
  // Reading and entering stay allowed, but no file can be created in the folder or renamed into
  // place.
  fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  // The empty maps would give a different text, so a write that went through after all would be
  // noticed.
  write_usage_cache(file, {}, {});
  // The rights come back before the last check, and they are also needed for cleaning up:
  // TempFolder restores only its top folder, not this one inside it.
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(testing::read_text(file), before);
}

TEST(PlaceholderSnapshot, takes_the_account_and_nothing_else) {
  AgentAccount account;
  account.id = "codex-work";
  account.config_dir = "/home/ana/.codex-Work";
  account.label = "Work";
  account.account = "ana@example.com";
  account.plan = "plus";
  account.provider = Agent::Codex;
  // The given status is taken as it is, even with a since time of 0. The windows are written as an
  // empty array and the fetch time as 0, while headlineId and source are left out. The capital
  // letter in the folder name shows that the path is not changed.
  const ProviderSnapshot snapshot = placeholder_snapshot(account, ProviderStatus::stale(0));
  EXPECT_EQ(snapshot_json(snapshot).dump(),
            R"({"id":"codex-work","provider":"codex","label":"Work","account":"ana@example.com",)"
            R"("configDir":"/home/ana/.codex-Work","plan":"plus","fidelity":"official","status":{"kind":"stale","sinceMs":0},)"
            R"("windows":[],"fetchedAtMs":0})");
}

}  // namespace
}  // namespace quenda::notch
