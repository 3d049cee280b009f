// The notch state at start: the usage cache read from a real file, and the two notch threads that
// end when the run flag is cleared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "notch/state.h"
#include "notch/usage_cache.h"

namespace quenda::notch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Folder {
  fs::path root;
  Folder() {
    char pattern[] = "/tmp/quenda-notch-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

TEST(UsageCache, lives_in_the_notch_folder_of_the_data_folder) {
  EXPECT_EQ(usage_cache_path("/data"), fs::path("/data/notch/usage.json"));
}

TEST(UsageCache, anything_unreadable_starts_empty_and_good_entries_load) {
  constexpr std::uint64_t kNow = 1'000'000;
  struct Case {
    const char* name;
    const char* text;  // null: no file
    std::vector<std::string> snapshot_ids;
    std::map<std::string, std::uint64_t> backoff;
  };
  const Case cases[] = {
      {"missing_file", nullptr, {}, {}},
      {"not_json", "{", {}, {}},
      {"trailing_data", "{} {}", {}, {}},
      {"not_an_object", "[]", {}, {}},
      {"null_snapshots", R"({"snapshots": null})", {}, {}},
      {"null_backoff", R"({"backoff": null})", {}, {}},
      {"snapshot_without_text_id", R"({"snapshots": [{"id": 3}]})", {}, {}},
      {"negative_backoff", R"({"backoff": {"claude": -5}})", {}, {}},
      {"fractional_backoff", R"({"backoff": {"claude": 2000000.5}})", {}, {}},
      {"member_given_twice_deep_inside",
       R"({"snapshots": [{"id": "claude", "windows": [{"id": "w", "id": "v"}]}]})", {}, {}},
      {"empty_object", "{}", {}, {}},
      {"snapshots_and_live_backoff",
       R"({"snapshots": [{"id": "codex"}, {"id": "claude", "label": "first"}, {"id": "claude", "label": "second"}],
           "backoff": {"claude": 2000000, "codex": 1000000, "old": 5}, "unknown": true})",
       {"claude", "codex"}, {{"claude", 2000000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const fs::path file = usage_cache_path(folder.root);
    if (c.text != nullptr) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << c.text;
    }
    const Archive archive = load_usage_cache(file, kNow);
    std::vector<std::string> ids;
    for (const auto& [id, snapshot] : archive.snapshots) ids.push_back(id);
    EXPECT_EQ(ids, c.snapshot_ids);
    EXPECT_EQ(archive.backoff, c.backoff);
    if (archive.snapshots.contains("claude")) {
      EXPECT_EQ(archive.snapshots.at("claude")["label"], "second");
    }
  }
}

TEST(UsageCache, a_folder_in_place_of_the_file_starts_empty) {
  Folder folder;
  fs::create_directories(usage_cache_path(folder.root));
  const Archive archive = load_usage_cache(usage_cache_path(folder.root), 0);
  EXPECT_TRUE(archive.snapshots.empty());
  EXPECT_TRUE(archive.backoff.empty());
}

TEST(NotchState, copies_share_usage_and_run_flag_and_the_threads_end_when_it_is_cleared) {
  Archive archive;
  archive.backoff["claude"] = 42;
  NotchState state = make_notch_state({}, "/home", "/data", std::move(archive));
  EXPECT_FALSE(state.run->running());
  ASSERT_TRUE(state.run->start());
  EXPECT_FALSE(state.run->start()) << "only the first start may start the threads";

  const NotchState copy = state;
  EXPECT_EQ(copy.usage, state.usage);
  EXPECT_EQ(copy.feed, state.feed);
  EXPECT_EQ(copy.usage->value.backoff.at("claude"), 42u);

  std::thread feed(notch_sessions_loop, copy);
  std::thread poll(usage_poll_loop, copy);
  EXPECT_TRUE(state.run->stop());
  // Both see the cleared flag through their own copies and end without waiting out their period.
  feed.join();
  poll.join();
  EXPECT_FALSE(copy.run->running());
  EXPECT_FALSE(state.run->stop());
}

}  // namespace
}  // namespace quenda::notch
