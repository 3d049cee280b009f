// One folder as the explorer lists it, over real folders: the cut after sorting, the order, the
// clutter left out, links and their targets, and the failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"
#include "support/turkish_locale.h"
#include "workspace/files/listing.h"

namespace quenda::files {
namespace {

using namespace testing;

// Keeps the listing's order, so one comparison checks both which entries are present and how they
// are sorted.
std::vector<std::string> names_of(const DirListing& listing) {
  std::vector<std::string> names;
  for (const ListedEntry& entry : listing.entries) names.push_back(entry.name);
  return names;
}

TEST(ListDir, the_limit_cuts_the_sorted_entries_and_the_total_counts_them_all) {
  TempFolder temp;
  // Together with the folder below this makes 2601 entries, 101 more than the 2500 shown when no
  // limit is given.
  for (int i = 0; i < 2600; ++i) temp.write("many/f" + std::to_string(i), "");
  fs::create_directories(temp / "many" / "zz-folder");
  const DirListing all = value_of(list_dir((temp / "many").string(), std::nullopt));
  EXPECT_EQ(all.entries.size(), 2500u);
  EXPECT_EQ(all.total, 2601u);
  EXPECT_TRUE(all.truncated);
  // By name alone `zz-folder` would come last and fall to the cut. Finding it in front needs the
  // folders-first sort to run over all the entries before the cut.
  EXPECT_EQ(all.entries.front().name, "zz-folder") << "the cut comes after sorting, folders first";

  // Small limits are raised to 50, so 0 does not mean an empty listing. A limit equal to the total
  // or above it shows all 2601.
  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t shown;
  } limits[] = {{0, 50}, {10, 50}, {2601, 2601}, {100'000, 2601}};
  for (const auto& c : limits) {
    const DirListing cut = value_of(list_dir((temp / "many").string(), c.limit));
    EXPECT_EQ(cut.entries.size(), c.shown) << *c.limit;
    // A listing is truncated exactly when it shows fewer entries than the total.
    EXPECT_EQ(cut.truncated, c.shown < 2601) << *c.limit;
  }
  for (int i = 0; i < 50; ++i) temp.write("fifty/f" + std::to_string(i), "");
  // 50 is both the smallest limit in effect and the number of files, which catches a comparison
  // that is off by one.
  EXPECT_FALSE(value_of(list_dir((temp / "fifty").string(), 50)).truncated) << "exactly the limit is no cut";
}

TEST(ListDir, folders_come_first_then_names_without_case_then_capitals_first) {
  TempFolder temp;
  // `A` and `a` are two folders here, which takes a file system that tells case apart.
  for (const char* folder : {"b", "A", "a"}) fs::create_directories(temp / "order" / folder);
  temp.write("order/Z.txt", "");
  temp.write("order/readme", "");
  temp.write("order/Readme", "");
  temp.write("order/\u00c9t\u00e9.md", "");
  temp.write("order/\u00e9cole", "");
  // `Readme` and `readme` are equal without case, so the capital decides. Accented names follow
  // `Z.txt` because they compare by character code, not by dictionary order, and `école` precedes
  // `Été` because c comes before t once the first letters match.
  EXPECT_EQ(names_of(value_of(list_dir((temp / "order").string(), std::nullopt))),
            (std::vector<std::string>{"A", "a", "b", "Readme", "readme", "Z.txt", "\u00e9cole", "\u00c9t\u00e9.md"}));

  quenda::testing::TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << "the Turkish locale cannot be built here";
  for (const char* file : {"Inbox.txt", "jobs.txt", "ideas.txt"}) temp.write(std::string("turkish/") + file, "");
  EXPECT_EQ(names_of(value_of(list_dir((temp / "turkish").string(), std::nullopt))),
            (std::vector<std::string>{"ideas.txt", "Inbox.txt", "jobs.txt"}));
}

TEST(ListDir, clutter_is_neither_listed_nor_counted) {
  TempFolder temp;
  temp.write("box/.DS_Store", "");
  temp.write("box/._notes.txt", "");
  temp.write("box/notes.txt", "hello");
  // A leading dot alone does not make clutter: this file is listed and merely marked as hidden.
  temp.write("box/.env", "X=1");
  fs::create_directories(temp / "box" / ".Trash-1000");
  const DirListing listing = value_of(list_dir((temp / "box").string(), std::nullopt));
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{".env", "notes.txt"}));
  // Five entries are on disk, and the three left out do not count towards the total either.
  EXPECT_EQ(listing.total, 2u);
  EXPECT_TRUE(listing.entries[0].hidden);
  EXPECT_FALSE(listing.entries[1].hidden);
}

TEST(ListDir, links_show_their_targets_and_dangling_ones_show_nothing) {
  TempFolder temp;
  fs::create_directories(temp / "links" / "real");
  const fs::path file = temp.write("links/file.txt", "12345");
  fs::create_directory_symlink(temp / "links" / "real", temp / "links" / "to-folder");
  fs::create_symlink(temp / "links" / "none", temp / "links" / "dangling");
  fs::create_symlink(file, temp / "links" / "to-file");
  // Nothing writes to this pipe, so a listing that opened it for reading would block.
  ASSERT_EQ(::mkfifo((temp / "links" / "pipe").c_str(), 0600), 0);
  // The trailing slash tests two results: the listing gives the path back as it was passed, while
  // the entries' own paths are joined without a double slash.
  const DirListing listing = value_of(list_dir((temp / "links").string() + "/", std::nullopt));
  // A link to a folder sorts among the folders; a dangling link has no target kind and sorts among
  // the files.
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"real", "to-folder", "dangling", "file.txt", "pipe", "to-file"}));
  const nlohmann::ordered_json json = dir_listing_json(listing);
  EXPECT_EQ(json["path"], (temp / "links").string() + "/");
  const nlohmann::ordered_json& linked = json["entries"][1];
  EXPECT_EQ(linked["path"], (temp / "links" / "to-folder").string());
  EXPECT_EQ(linked["kind"], "symlink");
  EXPECT_EQ(linked["targetKind"], "dir");
  const nlohmann::ordered_json& dangling = json["entries"][2];
  // Comparing the whole text pins the key order too, and shows that an unknown target kind and
  // time are written as null while the size falls back to 0.
  EXPECT_EQ(dangling.dump(), R"({"name":"dangling","path":")" + (temp / "links" / "dangling").string() +
                                 R"(","kind":"symlink","targetKind":null,"size":0,"modifiedMs":null,"hidden":false})");
  EXPECT_EQ(json["entries"][4]["kind"], "other");
  EXPECT_EQ(json["entries"][5]["targetKind"], "file");
  // 5 is the length of the target's content; the link's own size would be the length of the path
  // it holds.
  EXPECT_EQ(json["entries"][5]["size"], 5);
}

TEST(ListDir, a_file_or_a_missing_folder_cannot_be_listed) {
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "x");
  // A path that exists but is no folder gets the general `io` code with the system's ENOTDIR text,
  // which sets it apart from a missing folder.
  const CommandError not_folder = failure_of(list_dir(file.string(), std::nullopt));
  EXPECT_EQ(not_folder.code, "io");
  EXPECT_EQ(not_folder.message, io_message("native.error.listFolder", ENOTDIR));
  EXPECT_EQ(failure_of(list_dir((temp / "none").string(), std::nullopt)).code, "not_found");
  // An empty path is refused as input, before the file system could report it as missing.
  EXPECT_EQ(failure_of(list_dir("", std::nullopt)).code, "invalid");
}

}  // namespace
}  // namespace quenda::files
