// The document graph's scan over real folders: what it counts as a document, what it leaves out and
// why, its limits, its fingerprint, and scans of one key cancelling each other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "i18n/catalog.h"
#include "workspace/files/support.h"
#include "workspace/docgraph/scan.h"

namespace quenda::docgraph {
namespace {

namespace fs = std::filesystem;

using files::testing::TempFolder;

// The guard lives only for this call: the result is built first, then the guard goes. A test can
// therefore ask the registry afterwards whether the key was given back.
Expected<ScanResult> scan(const fs::path& root, ScanRegistry& registry, const std::string& key = "k",
                          const std::string& token = "t") {
  ScanGuard guard = registry.begin(key, token);
  return scan_document_graph(root.string(), guard);
}

// Each call gets its own registry, so no other scan can take the key. A failure is recorded with
// ADD_FAILURE because the ASSERT macros return void and cannot be used here; the caller then goes
// on with an empty result, so it must assert the size before it indexes docs.
ScanResult scanned(const fs::path& root) {
  ScanRegistry registry;
  Expected<ScanResult> result = scan(root, registry);
  if (!result.ok()) {
    ADD_FAILURE() << result.error().code << ": " << result.error().message;
    return {};
  }
  return std::move(result.value());
}

// The scan's own order is kept, so comparing with a list checks the order as well as the names.
std::vector<std::string> relatives(const ScanResult& result) {
  std::vector<std::string> names;
  for (const ScanDoc& doc : result.docs) names.push_back(doc.relative);
  return names;
}

// At least one character must stand before the extension: ".md" alone is refused, and so is "md"
// without a dot.
TEST(MarkdownName, a_two_letter_md_extension_in_any_case) {
  for (const char* yes : {"README.md", "NOTES.MD", "a.b.md", "x.Md"}) EXPECT_TRUE(is_markdown_name(yes)) << yes;
  for (const char* no : {".md", "x.markdown", "x.mdx", "md", "x.m", "x.md.txt"}) EXPECT_FALSE(is_markdown_name(no)) << no;
}

// The fingerprints are fixed texts although the temporary folder has a new path on every run, so
// the root's path must not enter them.
TEST(DocgraphScan, empty_root_and_a_lone_readme_give_the_known_fingerprints) {
  TempFolder root;
  const ScanResult empty = scanned(root.path());
  nlohmann::ordered_json json = scan_result_json(empty);
  // The elapsed time differs from run to run; without it the rest can be compared as one exact
  // text, key order included.
  json.erase("elapsedMs");
  const std::string path = root.path().string();
  // Key and token are empty although the scan began with "k" and "t": the scan does not fill them
  // in. Root and canonicalRoot agree only while no part of the temporary path is a symbolic link.
  EXPECT_EQ(json.dump(), R"({"key":"","token":"","root":")" + path + R"(","canonicalRoot":")" + path +
                             R"(","docs":[],"dirs":0,"visited":0,"partial":false,"stopped":null,"issues":[],)"
                             R"("issuesTotal":0,"excluded":{"symlinkDirs":0,"outsideRoot":0,"brokenLinks":0,)"
                             R"("invalidNames":0,"vanished":0,"cacheDirs":0},"fingerprint":"76be999e3e25b2a0"})");
  root.write("README.md", "# hi");
  const ScanResult lone = scanned(root.path());
  EXPECT_EQ(lone.fingerprint, "1169c6807876d055");
  // The empty root counted 0 folders; one document directly in it makes the root count.
  EXPECT_EQ(lone.dirs, 1u);
  ASSERT_EQ(lone.docs.size(), 1u);
  EXPECT_EQ(lone.docs[0].size, 4u);
  EXPECT_TRUE(lone.docs[0].modified_ms);
}

TEST(DocgraphScan, the_fingerprint_follows_names_not_contents) {
  TempFolder root;
  root.write("docs/a/x.md", "one");
  const ScanResult before = scanned(root.path());
  // The root, docs and docs/a: docs counts although its only document lies a level further down.
  EXPECT_EQ(before.dirs, 3u);
  // The text grows from 3 to 11 bytes, so a fingerprint that took in the size would change here.
  root.write("docs/a/x.md", "two, longer");
  EXPECT_EQ(scanned(root.path()).fingerprint, before.fingerprint);
  fs::rename(root / "docs/a/x.md", root / "docs/a/y.md");
  EXPECT_NE(scanned(root.path()).fingerprint, before.fingerprint);
}

TEST(DocgraphScan, a_bad_root_is_refused_with_what_failed) {
  TempFolder root;
  // The root exists but is no folder, which gets a different message from a root that cannot be
  // opened, though both carry the code "not_found".
  root.write("file.md", "");
  ScanRegistry registry;
  // The error is copied into a value because the Expected it comes from is a temporary that ends
  // with this statement.
  const CommandError file = scan(root / "file.md", registry).error();
  EXPECT_EQ(file.code, "not_found");
  EXPECT_EQ(file.message, i18n::tr("native.error.folderNotFound"));
  const CommandError missing = scan(root / "missing", registry).error();
  EXPECT_EQ(missing.code, "not_found");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // system's own reason follows the colon and is left open.
  EXPECT_EQ(missing.message.rfind(i18n::tr("native.error.openFolder") + ": ", 0), 0u) << missing.message;
  EXPECT_EQ(scan("relative", registry).error().code, "invalid");
  // Three refused scans used this key, and none may leave it taken.
  EXPECT_FALSE(registry.holds("k"));
}

TEST(DocgraphScan, skipped_cache_and_worktree_folders_are_not_entered) {
  TempFolder top;
  // The root has a dot name and its own CACHEDIR.TAG, and is scanned all the same: the rules for
  // skipping apply to folders below it.
  const fs::path root = top / ".dot-root";
  for (const char* file : {"keep/a.md", "cache/CACHEDIR.TAG", "cache/b.md", "cache/sub/c.md", ".venv-old/d.md",
                           "node_modules/e.md", ".claude/worktrees/f.md", ".claude/g.md", "worktrees/h.md",
                           ".dev-browser-panel/i.md", "notes.markdown", ".md", "CACHEDIR.TAG", "UP.MD"}) {
    top.write(fs::path(".dot-root") / file, "");
  }
  const ScanResult result = scanned(root);
  // The order is by bytes: "." comes before capitals, and capitals before small letters. A
  // worktrees folder is left out under .claude but kept directly under the root.
  EXPECT_EQ(relatives(result), (std::vector<std::string>{".claude/g.md", "UP.MD", "keep/a.md", "worktrees/h.md"}));
  // Only the folder marked by CACHEDIR.TAG is counted; those skipped by name, such as
  // node_modules, are not. Neither kind makes the result partial.
  EXPECT_EQ(result.excluded.cache_dirs, 1u);
  EXPECT_FALSE(result.partial);
}

TEST(DocgraphScan, links_are_resolved_and_never_followed) {
  TempFolder root, outside;
  root.write("real/target.md", "abc");
  outside.write("far.md", "");
  fs::create_directory_symlink(outside.path(), root / "folder-link");
  fs::create_symlink(root / "real/target.md", root / "inside.md");
  fs::create_symlink(outside / "far.md", root / "outside.md");
  fs::create_symlink(root / "nowhere", root / "dangling.md");
  fs::create_symlink(root / "nowhere", root / "dangling.txt");
  const ScanResult result = scanned(root.path());
  EXPECT_EQ(relatives(result), (std::vector<std::string>{"inside.md", "real/target.md"}));
  // "inside.md" sorts before "real/target.md", so the link is the first document. Its size is that
  // of the target's "abc", not the length of the link's path.
  const ScanDoc& link = result.docs[0];
  EXPECT_TRUE(link.symlink);
  EXPECT_EQ(link.target, "real/target.md");
  EXPECT_EQ(link.size, 3u);
  EXPECT_EQ(result.excluded.symlink_dirs, 1u);
  EXPECT_EQ(result.excluded.outside_root, 1u);
  // Two links dangle, but only dangling.md has a document's name; dangling.txt is not counted.
  EXPECT_EQ(result.excluded.broken_links, 1u);
  // The byte 0xff never occurs in valid UTF-8. The dot ends the hex escape; a hex digit in its
  // place would be read as part of it.
  std::string invalid = "bad-\xff.md";
  ::close(::creat((root.path() / invalid).c_str(), 0600));
  EXPECT_EQ(scanned(root.path()).excluded.invalid_names, 1u);
}

TEST(DocgraphScan, folders_past_depth_sixty_four_are_an_issue) {
  TempFolder root;
  fs::path deep;
  // The path starts empty and so stays relative: d1/d2 and so on down to d70.
  for (int level = 1; level <= 70; ++level) deep /= "d" + std::to_string(level);
  root.write(deep / "bottom.md", "");
  root.write("d1/top.md", "");
  const ScanResult result = scanned(root.path());
  EXPECT_EQ(relatives(result), std::vector<std::string>{"d1/top.md"});
  std::string level65;
  for (int level = 1; level <= 65; ++level) level65 += (level > 1 ? "/d" : "d") + std::to_string(level);
  // Folders d1 to d64 are entered. The one at level 65 is reported and not entered, so the five
  // below it add no issues of their own and bottom.md is not found.
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].relative, level65);
  EXPECT_EQ(result.issues[0].code, "depth");
  EXPECT_TRUE(result.partial);
}

// Permissions mean nothing to root: the walk then runs in a child that has given them up.
TEST(DocgraphScan, unreadable_folders_keep_two_hundred_issues_and_count_all) {
  TempFolder root;
  // The child may run as another user, who still has to list and enter the root.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  for (int i = 0; i < 250; ++i) {
    // Starting at 1000 keeps every number at four digits, so the order of the names is the order
    // of the numbers and closed1000 comes first.
    const fs::path folder = root / ("closed" + std::to_string(1000 + i));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::none);
  }
  root.write("open.md", "");
  fs::permissions(root / "open.md", fs::perms::owner_read | fs::perms::others_read);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit. Returning would carry on with the test program in a second
  // process, and destructors would remove the folder the parent still owns.
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const ScanResult result = scanned(root.path());
    // A failed expectation in the child would not reach the parent, so the findings travel as
    // text: issues kept, issues counted, first issue's code and folder, partial, documents.
    const std::string line = std::to_string(result.issues.size()) + " " + std::to_string(result.issues_total) + " " +
                             (result.issues.empty() ? "" : result.issues[0].code + " " + result.issues[0].relative) +
                             " " + std::to_string(result.partial) + " " + std::to_string(result.docs.size());
    [[maybe_unused]] const ssize_t wrote = ::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buffer[256];
  // Reading ends only when every write end is closed, which is why the parent closes its own
  // before this loop.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(line, "200 250 denied closed1000 1 1");
}

// 400,002 entries (the folder and the links in it): hard links of a few files, made once for the tests that need a long walk.
class LargeTree : public ::testing::Test {
 protected:
  // The tree is shared by the suite's tests, so none of them may change it.
  static void SetUpTestSuite() {
    tree_ = new TempFolder();
    const fs::path big = *tree_ / "big";
    fs::create_directory(big);
    // A file system allows an inode some 65,000 links: a new file starts each 60,000.
    fs::path source;
    // The bound is inclusive: with a limit of 400,000 this makes 400,001 names, and the folder
    // itself is one entry more.
    for (std::uint64_t i = 0; i <= kEntryLimit; ++i) {
      const fs::path name = big / ("h" + std::to_string(i));
      // At 0, 60,000, 120,000 and so on a fresh file becomes the source; the names up to the next
      // multiple are links to it.
      if (i % 60'000 == 0) {
        source = tree_->write(name.lexically_relative(tree_->path()), "");
        continue;
      }
      ASSERT_EQ(::link(source.c_str(), name.c_str()), 0) << i;
    }
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static TempFolder* tree_;
};
TempFolder* LargeTree::tree_ = nullptr;

TEST_F(LargeTree, past_four_hundred_thousand_entries_the_scan_stops_at_the_limit) {
  const ScanResult result = scanned(tree_->path());
  EXPECT_EQ(result.stopped, "limit");
  EXPECT_TRUE(result.partial);
  // The entry that passes the limit is counted before the walk stops, so one of the tree's entries
  // is left unvisited.
  EXPECT_EQ(result.visited, kEntryLimit + 1);
}

TEST_F(LargeTree, a_newer_scan_of_a_key_cancels_the_older_while_it_walks) {
  // The newer scan begins once the older one has opened the folder of 400,000 entries, so it is
  // known to be walking and still has all of them ahead.
  const int inotify = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  // The watch is set before the scan starts, or the opening could be missed.
  ASSERT_GE(::inotify_add_watch(inotify, (*tree_ / "big").c_str(), IN_OPEN), 0);
  ScanRegistry registry;
  ScanGuard older = registry.begin("k", "first");
  // The task uses the registry, through the guard, and the guard by reference. The future is
  // declared after both, so on an early return its destructor waits for the scan while they still
  // exist.
  auto first = std::async(std::launch::async, [&] { return scan_document_graph(tree_->path().string(), older); });
  pollfd opened{inotify, POLLIN, 0};
  ASSERT_EQ(::poll(&opened, 1, 60'000), 1) << "the older scan never opened the large folder";
  // Room for one event with the longest possible name, aligned because the kernel writes an
  // inotify_event at the start.
  alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
  ASSERT_GT(::read(inotify, event, sizeof event), 0);
  ::close(inotify);
  ScanGuard newer = registry.begin("k", "second");
  const Expected<ScanResult> cancelled = first.get();
  ASSERT_FALSE(cancelled.ok()) << "the older scan ran to its end: " << cancelled.value().visited << " entries";
  EXPECT_EQ(cancelled.error().code, "cancelled");
  EXPECT_EQ(cancelled.error().message, i18n::tr("native.error.scanCancelled"));
  // The older scan's guard left the newer scan's slot alone.
  EXPECT_TRUE(registry.holds("k"));
  newer.release();
  EXPECT_FALSE(registry.holds("k"));
}

// No thread is needed: the older guard is flagged before its scan runs, so even a walk of one file
// must notice it.
TEST(ScanRegistry, a_scan_whose_key_was_taken_before_it_started_is_cancelled) {
  TempFolder root;
  root.write("a.md", "");
  ScanRegistry registry;
  ScanGuard older = registry.begin("k", "first");
  ScanGuard newer = registry.begin("k", "second");
  const Expected<ScanResult> cancelled = scan_document_graph(root.path().string(), older);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, "cancelled");
  // The older scan has returned, but the key belongs to the newer one and must stay taken.
  EXPECT_TRUE(registry.holds("k"));
  newer.release();
  EXPECT_FALSE(registry.holds("k"));
}

TEST(ScanRegistry, cancel_flags_only_the_named_running_scan) {
  ScanRegistry registry;
  EXPECT_FALSE(registry.cancel("none", std::nullopt));
  {
    ScanGuard guard = registry.begin("k", "t");
    // A wrong token finds no scan to cancel and leaves the flag alone, so a late request cannot
    // stop a successor under the same key.
    EXPECT_FALSE(registry.cancel("k", "wrong"));
    EXPECT_FALSE(guard.cancelled());
    EXPECT_TRUE(registry.cancel("k", "t"));
    EXPECT_TRUE(guard.cancelled());
    // Cancelling only sets the flag; the key stays taken until the scan or its guard gives it up.
    EXPECT_TRUE(registry.holds("k"));
  }
  EXPECT_FALSE(registry.cancel("k", std::nullopt));
  ScanGuard guard = registry.begin("k", "u");
  // Without a token, whichever scan holds the key is cancelled.
  EXPECT_TRUE(registry.cancel("k", std::nullopt));
  TempFolder root;
  const Expected<ScanResult> result = scan_document_graph(root.path().string(), guard);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "cancelled");
  // The guard is still in scope here, so it was the scan that gave the key back when it ended.
  EXPECT_FALSE(registry.holds("k"));
}

}  // namespace
}  // namespace quenda::docgraph
