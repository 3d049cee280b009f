// Quick open over real folders: scoring and order, what the walk enters, the index's age on an
// injected clock, and the visit limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "workspace/files/find.h"

namespace quenda::files {
namespace {

using namespace std::chrono_literals;
using testing::failure_of;
using testing::TempFolder;
using testing::value_of;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct HandClock {
  // The time is shared: the function handed to the cache holds the same pointer, so it sees later
  // advances and stays valid even without this object.
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
  FindCache::Clock clock() const {
    return [now = now] { return *now; };
  }
  // This can be const because only the time pointed to changes, not the pointer.
  void advance(Clock::duration by) const { *now += by; }
};

std::vector<std::string> relatives(const FindResult& result) {
  std::vector<std::string> names;
  for (const FindItem& item : result.items) names.push_back(item.relative);
  return names;
}

bool answers(const FindResult& result, std::string_view relative) {
  return std::ranges::any_of(result.items, [&](const FindItem& item) { return item.relative == relative; });
}

TEST(FindScore, each_band_and_its_length_cap) {
  struct Case {
    const char* query;
    const char* relative;
    // No value means no match, which is different from a score of 0.
    std::optional<std::uint32_t> score;
  };
  const std::string long_path = "x/" + std::string(250, 'a');
  // The name's length is taken off when the name matches and the whole path's length when only the
  // path does: "main.rs" has 7 bytes, "src/domain/x.rs" has 15. The best band wins, so "ain"
  // scores by name though the path contains it too.
  const Case cases[] = {
      {"main", "src/main.rs", 793},         // name begins with it: 800 - 7
      {"main", "src/domain/x.rs", 385},     // path contains it: 400 - 15
      {"smr", "src/main.rs", 89},           // bytes in order: 100 - 11
      {"xyz", "src/main.rs", std::nullopt},
      {"main.rs", "src/main.rs", 1000},     // name equals it
      {"ain", "src/main.rs", 593},          // name contains it: 600 - 7
      {"a", long_path.c_str(), 600},  // name length capped at 200
  };
  for (const Case& c : cases) {
    const FindIndexEntry entry{c.relative, c.relative, EntryKind::File};
    EXPECT_EQ(score_find_match(c.query, entry), c.score) << c.query << " on " << c.relative;
  }
  // The slash keeps "bq" from being contained, so its bytes only match in order. The path's 402
  // bytes exceed the 100 points of that band, and the score stops at 0 instead of wrapping round.
  const std::string deep = std::string(400, 'b') + "/q";
  EXPECT_EQ(score_find_match("bq", {deep, deep, EntryKind::File}), 0u);  // a zero score still matches
}

TEST(FindFiles, equal_scores_put_the_shorter_path_first_and_the_query_is_lowered) {
  TempFolder root;
  root.write("docs/readme.md", "");
  root.write("readme.md", "");
  FindCache cache;
  // Both names equal the query once it is trimmed and lowered, so both score 1000 and the length
  // of the path decides.
  const FindResult found = value_of(cache.find(root.path().string(), "  README.MD ", std::nullopt));
  EXPECT_EQ(relatives(found), (std::vector<std::string>{"readme.md", "docs/readme.md"}));
  EXPECT_EQ(found.items[0].path, (root / "readme.md").string());
  EXPECT_EQ(found.items[0].kind, EntryKind::File);
  EXPECT_FALSE(found.truncated);
}

TEST(FindFiles, skipped_and_hidden_folders_are_not_entered_but_agent_folders_are) {
  TempFolder root;
  // The node_modules under src is a file, and is found: the names to skip apply to folders.
  for (const char* file : {".git/config", "node_modules/pkg/index.js", ".hidden/inside.txt", ".github/workflow.yml",
                           ".vscode/settings.json", ".claude/notes.md", ".env", "src/node_modules", "build/out.o"}) {
    root.write(file, "");
  }
  std::filesystem::create_directory(root / "target-folder");
  root.write("elsewhere/deep.txt", "");
  std::filesystem::create_directory_symlink(root / "elsewhere", root / "linked");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  FindCache cache;
  // A blank query matches every entry, and 500 is far above their number, so an entry that is
  // absent was left out by the walk and not by the limit.
  const FindResult found = value_of(cache.find(root.path().string(), "", 500));
  for (const char* shown : {".github/workflow.yml", ".vscode/settings.json", ".claude/notes.md", ".env",
                            "src/node_modules", "linked", "pipe", "elsewhere/deep.txt"}) {
    EXPECT_TRUE(answers(found, shown)) << shown;
  }
  for (const char* hidden : {".git", ".git/config", "node_modules", "node_modules/pkg/index.js", ".hidden",
                             ".hidden/inside.txt", "build", "build/out.o", "linked/deep.txt"}) {
    EXPECT_FALSE(answers(found, hidden)) << hidden;
  }
  for (const FindItem& item : found.items) {
    if (item.relative == "linked" || item.relative == "pipe") {
      // The pipe is neither a regular file nor a folder, and is answered with the same kind as a
      // link.
      EXPECT_EQ(item.kind, EntryKind::Symlink) << item.relative;
    } else if (item.relative == ".github") {
      EXPECT_EQ(item.kind, EntryKind::Dir);
    }
  }
}

TEST(FindFiles, the_limit_is_sixty_by_default_at_least_one_and_at_most_five_hundred) {
  TempFolder root;
  for (int i = 0; i < 600; ++i) root.write("f" + std::to_string(i), "");
  FindCache cache;
  const std::string path = root.path().string();
  EXPECT_EQ(value_of(cache.find(path, "f", std::nullopt)).items.size(), 60u);
  // A limit of 0 is raised to 1, not taken as "none" or as the default.
  EXPECT_EQ(value_of(cache.find(path, "f", 0)).items.size(), 1u);
  EXPECT_EQ(value_of(cache.find(path, "f", 1000)).items.size(), 500u);
  // A blank query answers the first entries of the walk, the shortest first.
  const FindResult blank = value_of(cache.find(path, "   ", 600));
  ASSERT_EQ(blank.items.size(), 500u);
  // Only the lengths are compared, so f0 to f9 come before f10 and the order among equals is left
  // open.
  EXPECT_TRUE(std::ranges::is_sorted(blank.items, {}, [](const FindItem& item) { return item.relative.size(); }));
}

TEST(FindFiles, an_index_is_reused_for_twenty_seconds_and_then_walked_again) {
  TempFolder root;
  root.write("old.txt", "");
  HandClock hand;
  FindCache cache(hand.clock());
  const std::string path = root.path().string();
  EXPECT_TRUE(value_of(cache.find(path, "old", std::nullopt)).items.size() == 1);
  root.write("new.txt", "");
  hand.advance(20s);
  // At exactly 20 seconds the index is still used, so new.txt is missing. The trailing slash must
  // lead to the same index, or a fresh walk would have found the file.
  EXPECT_TRUE(value_of(cache.find(path + "/", "new", std::nullopt)).items.empty());
  // One millisecond past the 20 seconds is enough for a new walk.
  hand.advance(1ms);
  EXPECT_EQ(relatives(value_of(cache.find(path, "new", std::nullopt))), std::vector<std::string>{"new.txt"});
}

TEST(FindFiles, indexes_past_their_age_are_dropped_by_any_search) {
  TempFolder first, second;
  HandClock hand;
  FindCache cache(hand.clock());
  value_of(cache.find(first.path().string(), "x", std::nullopt));
  value_of(cache.find(second.path().string(), "x", std::nullopt));
  EXPECT_EQ(cache.indexes_held(), 2u);
  hand.advance(21s);
  // Both indexes are 21 seconds old. This search drops the first folder's as well and builds only
  // the second's again, which leaves one.
  value_of(cache.find(second.path().string(), "x", std::nullopt));
  EXPECT_EQ(cache.indexes_held(), 1u);
}

TEST(FindFiles, the_root_is_checked_on_every_search_also_when_cached) {
  TempFolder root;
  const std::filesystem::path project = root / "project";
  root.write("project/a.txt", "");
  FindCache cache;
  value_of(cache.find(project.string(), "a", std::nullopt));
  // The index of this path is still held, so an answer taken from it without looking at the disk
  // would wrongly succeed.
  std::filesystem::remove_all(project);
  root.write("project", "now a file");
  const std::string not_found = i18n::tr("native.error.projectFolderNotFound");
  for (const std::string& gone : {project.string(), (root / "missing").string()}) {
    const CommandError error = failure_of(cache.find(gone, "a", std::nullopt));
    EXPECT_EQ(error.code, "not_found") << gone;
    EXPECT_EQ(error.message, not_found) << gone;
  }
  // A blank path is refused as invalid, with a message of its own, not as a folder that was not
  // found.
  const CommandError empty = failure_of(cache.find("  ", "a", std::nullopt));
  EXPECT_EQ(empty.code, "invalid");
  EXPECT_EQ(empty.message, i18n::tr("native.error.pathEmpty"));
}

TEST(FindFiles, a_walk_past_the_visit_limit_is_truncated_for_every_search_of_its_index) {
  TempFolder big, small;
  // The inclusive bound makes one file more than the limit, just enough to cut the walk short.
  for (std::size_t i = 0; i <= FindCache::kVisitLimit; ++i) {
    const std::string name = (big / ("e" + std::to_string(i))).string();
    ::close(::creat(name.c_str(), 0600));
  }
  for (int i = 0; i < 100; ++i) small.write("m" + std::to_string(i), "");
  FindCache cache;
  const FindResult first = value_of(cache.find(big.path().string(), "e1", 5));
  EXPECT_TRUE(first.truncated);
  // Nothing matches "zzz", yet the answer is truncated: the mark belongs to the walk, since a
  // match might lie among the entries it did not reach.
  EXPECT_TRUE(value_of(cache.find(big.path().string(), "zzz", 5)).truncated);
  // Matches beyond the limit are no truncation.
  EXPECT_FALSE(value_of(cache.find(small.path().string(), "m", 5)).truncated);
}

TEST(FindFiles, answer_is_written_with_its_keys_in_order) {
  const FindResult result{"/p", {{"/p/a", "a", EntryKind::Dir}}, true};
  // The whole text is compared, so a changed key order or a different word for the kind fails too.
  EXPECT_EQ(find_result_json(result).dump(),
            R"({"root":"/p","items":[{"path":"/p/a","relative":"a","kind":"dir"}],"truncated":true})");
}

}  // namespace
}  // namespace quenda::files
