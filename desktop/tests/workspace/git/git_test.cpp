// git status and diff against real repositories the tests make, with the real git program.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "i18n/catalog.h"
#include "workspace/files/support.h"
#include "workspace/git/git.h"

namespace quenda::git {
namespace {

namespace fs = std::filesystem;

using files::testing::TempFolder;

// Parent folders are made first, so a test can name sub/deeper/new.txt outright. A file already
// there is replaced whole, and binary mode keeps the bytes as given.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Wraps the text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell line in `folder`; the test fails when it does.
void sh(const fs::path& folder, const std::string& line) {
  // Author and committer come from the environment because git refuses to commit without an
  // identity. HOME and GIT_CONFIG_NOSYSTEM keep the settings of the user and the machine out of
  // these commands. The parentheses let the redirection cover the whole line and keep an || inside
  // it from joining with the cd.
  const std::string command = "cd " + quoted(folder.string()) +
                              " && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                              "GIT_COMMITTER_EMAIL=t@t GIT_CONFIG_NOSYSTEM=1 HOME=" +
                              quoted(folder.string()) + " && (" + line + ") >/dev/null 2>&1";
  // ASSERT_EQ returns from this helper alone: the test is marked as failed but goes on with its
  // next line.
  ASSERT_EQ(std::system(command.c_str()), 0) << line;
}

// A repository with one commit of a.txt on the branch main.
fs::path make_repo(const fs::path& folder) {
  fs::create_directories(folder);
  // The branch is named outright because the default name depends on git's version and settings.
  // The diff tests rely on a.txt holding the single line one.
  sh(folder, "git init -q -b main . && echo one > a.txt && git add a.txt && git commit -q -m first");
  return folder;
}

// Unwraps the answer for tests that expect success. ASSERT macros cannot be used in a function
// that returns a value, so a failure is recorded with its message and an empty status goes back;
// the caller's own checks then run against that.
GitStatus status_of(const fs::path& dir) {
  auto status = git_status(dir.string());
  if (auto* failure = std::get_if<std::string>(&status)) {
    ADD_FAILURE() << *failure;
    return {};
  }
  return std::get<GitStatus>(status);
}

// Works as status_of does: a failure is recorded and an empty diff is returned, so the test goes
// on.
GitDiff diff_of(const fs::path& root, const std::string& path) {
  auto diff = git_diff(root.string(), path);
  if (auto* failure = std::get_if<std::string>(&diff)) {
    ADD_FAILURE() << *failure;
    return {};
  }
  return std::get<GitDiff>(diff);
}

// Looks a change up by its present path, so a renamed file is found under its new name and not
// under the old one.
std::optional<GitChange> change_of(const GitStatus& status, const std::string& path) {
  for (const GitChange& change : status.changes) {
    if (change.path == path) return change;
  }
  return std::nullopt;
}

// Sets PATH to `value` for the life of the object.
class PathSetting {
 public:
  explicit PathSetting(const std::string& value) {
    // The value is copied into a string before setenv runs, since the pointer from getenv may no
    // longer hold afterwards.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // Restoring in the destructor also covers a test that an ASSERT leaves early; later tests in the
  // same process need PATH to find git.
  ~PathSetting() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(GitStatusParse, records_split_anywhere_read_the_same) {
  std::string output;
  // These are records of git's porcelain v2 format with NUL ends. A rename takes two of them: the
  // one that begins with 2 carries the new name, and the old name follows as a record of its own.
  for (const char* record : {"# branch.oid abc", "# branch.head main", "# branch.upstream origin/main", "# branch.ab +3 -1",
                             "1 .M N... 100644 100644 100644 h1 h2 two  blanks.txt",
                             "2 RM N... 100644 100644 100644 h1 h2 R100 new name.md", "old name.md",
                             "u UU N... 100644 100644 100644 100644 h1 h2 h3 both.txt", "? fresh", "! ignored"}) {
    output += record;
    // Appending a C string stops before its NUL, so the byte that ends the record is added by
    // hand.
    output += '\0';
  }
  // The same bytes arrive whole, one at a time and in sevens. Small pieces split records in the
  // middle and part the rename from its old name, so the parser has to carry its state from one
  // feed to the next.
  for (std::size_t piece : {output.size(), std::size_t{1}, std::size_t{7}}) {
    StatusParser parser;
    for (std::size_t at = 0; at < output.size(); at += piece) parser.feed(std::string_view(output).substr(at, piece));
    parser.finish();
    const GitStatus& s = parser.status();
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.upstream, "origin/main");
    EXPECT_EQ(s.ahead, 3u);
    EXPECT_EQ(s.behind, 1u);
    // The two flags follow the two status letters: .M gives false and true, RM gives true and
    // true. RM reads as modified, not renamed, yet keeps its old name. The ignored record leaves
    // no entry.
    const std::vector<GitChange> wanted{
        {"two  blanks.txt", "modified", false, true, std::nullopt},
        {"new name.md", "modified", true, true, "old name.md"},
        {"both.txt", "conflict", true, true, std::nullopt},
        {"fresh", "untracked", false, true, std::nullopt},
    };
    EXPECT_EQ(s.changes, wanted) << "pieces of " << piece;
  }
}

TEST(GitStatus, a_folder_outside_any_repository_or_without_git_is_no_repository) {
  TempFolder outside;
  const GitStatus plain = status_of(outside.path());
  EXPECT_FALSE(plain.is_repo);
  // The JSON is compared as text, so the order of its keys is fixed too, and absent values must
  // appear as null instead of being left out.
  EXPECT_EQ(git_status_json(plain).dump(),
            R"({"isRepo":false,"root":null,"branch":null,"detached":false,"upstream":null,"ahead":0,"behind":0,)"
            R"("changes":[],"truncated":false})");

  TempFolder repo;
  make_repo(repo.path());
  write(repo / "b.txt", "new\n");
  // The folder empty-bin is never made, so no git can be found through PATH. This has to come
  // after make_repo, whose shell lines need git themselves, and it holds until the test ends.
  const PathSetting no_git((outside / "empty-bin").string());
  EXPECT_FALSE(status_of(repo.path()).is_repo);
  // Without git the two calls part ways: status answers that there is no repository, while diff
  // gives a failure.
  auto diff = git_diff(repo.path().string(), (repo / "b.txt").string());
  ASSERT_TRUE(std::holds_alternative<std::string>(diff));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason that follows the fixed wording is left open.
  EXPECT_EQ(std::get<std::string>(diff).rfind(i18n::tr("native.error.gitUnavailable", {{"error", ""}}), 0), 0u)
      << std::get<std::string>(diff);
}

TEST(GitStatus, a_file_or_missing_folder_is_refused) {
  TempFolder folder;
  write(folder / "f", "x");
  for (const fs::path& bad : {folder / "f", folder / "missing"}) {
    auto status = git_status(bad.string());
    ASSERT_TRUE(std::holds_alternative<std::string>(status)) << bad;
    EXPECT_EQ(std::get<std::string>(status), i18n::tr("native.error.folderNotFound"));
    // The path below the bad root does not exist either, but the answer is still the one about the
    // folder.
    auto diff = git_diff(bad.string(), (bad / "a").string());
    ASSERT_TRUE(std::holds_alternative<std::string>(diff)) << bad;
    EXPECT_EQ(std::get<std::string>(diff), i18n::tr("native.error.folderNotFound"));
  }
}

TEST(GitStatus, detached_head_and_a_branch_ahead_and_behind_its_upstream) {
  TempFolder work;
  const fs::path origin = work / "origin.git";
  fs::create_directories(origin);
  sh(origin, "git init -q --bare -b main .");
  const fs::path seed = make_repo(work / "seed");
  // The push goes without -u, so main in seed gets no upstream; the check on lone further down
  // depends on that.
  sh(seed, "git remote add origin " + quoted(origin.string()) + " && git push -q origin main");
  sh(work.path(), "git clone -q " + quoted(origin.string()) + " clone");
  // One commit only upstream, three only here.
  sh(seed, "echo up > up.txt && git add up.txt && git commit -q -m up && git push -q origin main");
  const fs::path clone = work / "clone";
  // The clone was made before seed pushed its second commit, so the fetch is what moves
  // origin/main forward. Nothing is merged: l1, l2 and l3 stand on one side and up on the other,
  // which gives 3 ahead and 1 behind.
  sh(clone, "for i in 1 2 3; do echo $i > l$i && git add l$i && git commit -q -m l$i; done && git fetch -q");
  const GitStatus tracking = status_of(clone);
  EXPECT_TRUE(tracking.is_repo);
  EXPECT_EQ(tracking.root, clone.string());
  EXPECT_EQ(tracking.branch, "main");
  EXPECT_FALSE(tracking.detached);
  EXPECT_EQ(tracking.upstream, "origin/main");
  EXPECT_EQ(tracking.ahead, 3u);
  EXPECT_EQ(tracking.behind, 1u);

  // A remote alone is not an upstream: seed has origin and has pushed to it, but its branch tracks
  // nothing, so the count stays 0.
  const GitStatus lone = status_of(seed);
  EXPECT_EQ(lone.upstream, std::nullopt);
  EXPECT_EQ(lone.ahead, 0u);
  // HEAD stays on the same commit and only loses its branch, so the name must go even though main
  // still points there.
  sh(seed, "git checkout -q --detach HEAD");
  const GitStatus detached = status_of(seed);
  EXPECT_TRUE(detached.detached);
  EXPECT_EQ(detached.branch, std::nullopt);
}

TEST(GitStatus, kinds_of_change_read_as_their_words) {
  TempFolder work;
  const fs::path repo = make_repo(work / "repo");
  // These files are committed first so that the later steps have something to delete, rename and
  // clash over. The two files to be moved hold different text, r and r2, so git can pair each new
  // name with one old name.
  sh(repo,
     "echo x > gone.txt && echo r > moved.txt && echo r2 > moved2.txt && echo c > clash.txt && "
     "git add . && git commit -q -m more");
  // A conflict: the same line changed on two branches.
  sh(repo,
     "git checkout -q -b other && echo theirs > clash.txt && git commit -q -am theirs && "
     "git checkout -q main && echo ours > clash.txt && git commit -q -am ours && (git merge -q other || true)");
  // The merge above stopped at the conflict, hence its || true, as sh demands exit code 0. It is
  // left open, and nothing below is committed. twice.txt and renamed2.txt are changed once more
  // after staging, while gone.txt is removed without telling the index.
  sh(repo,
     "echo s > staged.txt && git add staged.txt && "
     "echo t > twice.txt && git add twice.txt && echo t2 >> twice.txt && "
     "rm gone.txt && git mv moved.txt renamed.txt && "
     "git mv moved2.txt renamed2.txt && echo more >> renamed2.txt && "
     "echo 'two  blanks' > 'two  blanks.txt'");
  const GitStatus status = status_of(repo);
  struct Wanted {
    const char* path;
    GitChange change;
  };
  // A later edit in the work tree outweighs what was staged: twice.txt is added and then edited,
  // and reads as modified; renamed2.txt does the same but still gives its old name.
  const Wanted wanted[] = {
      {"staged.txt", {"staged.txt", "added", true, false, std::nullopt}},
      {"twice.txt", {"twice.txt", "modified", true, true, std::nullopt}},
      {"gone.txt", {"gone.txt", "deleted", false, true, std::nullopt}},
      {"renamed.txt", {"renamed.txt", "renamed", true, false, "moved.txt"}},
      {"renamed2.txt", {"renamed2.txt", "modified", true, true, "moved2.txt"}},
      {"clash.txt", {"clash.txt", "conflict", true, true, std::nullopt}},
      {"two  blanks.txt", {"two  blanks.txt", "untracked", false, true, std::nullopt}},
  };
  // Changes are looked up by path, so their order in the answer is not part of this check.
  for (const Wanted& w : wanted) {
    const std::optional<GitChange> found = change_of(status, w.path);
    ASSERT_TRUE(found) << w.path;
    EXPECT_EQ(*found, w.change) << w.path;
  }
}

TEST(GitStatus, a_subfolder_answers_as_the_top_folder_does) {
  TempFolder work;
  const fs::path repo = make_repo(work / "repo");
  write(repo / "sub/deeper/new.txt", "n\n");
  write(repo / "a.txt", "changed\n");
  const GitStatus top = status_of(repo);
  const GitStatus inner = status_of(repo / "sub/deeper");
  // Comparing the whole JSON covers the paths of the changes as well: they must not turn relative
  // to the folder that was asked about.
  EXPECT_EQ(git_status_json(inner), git_status_json(top));
  EXPECT_EQ(inner.root, repo.string());
}

TEST(GitStatus, past_three_thousand_changes_the_rest_is_cut) {
  TempFolder work;
  // One run lands exactly on the limit and one goes five past it, because a full list alone must
  // not count as cut.
  for (std::size_t count : {kMaxChanges, kMaxChanges + 5}) {
    const fs::path repo = make_repo(work / ("repo" + std::to_string(count)));
    // The count starts at 1 because the edit of a.txt below is a change too: for a count of n, the
    // files u1 to u(n-1) and a.txt make n.
    for (std::size_t i = 1; i < count; ++i) write(repo / ("u" + std::to_string(i)), "");
    write(repo / "a.txt", "changed\n");
    const GitStatus status = status_of(repo);
    EXPECT_EQ(status.changes.size(), kMaxChanges) << count;
    EXPECT_EQ(status.truncated, count > kMaxChanges) << count;
  }
}

TEST(GitDiff, tracked_untracked_and_commitless_files) {
  TempFolder work;
  const fs::path repo = make_repo(work / "repo");
  write(repo / "a.txt", "two\n");
  write(repo / "dir/new.txt", "first\nsecond\n");
  const GitDiff tracked = diff_of(repo, (repo / "a.txt").string());
  EXPECT_EQ(tracked.path, "a.txt");
  EXPECT_FALSE(tracked.untracked);
  EXPECT_NE(tracked.diff.find("-one\n+two\n"), std::string::npos) << tracked.diff;

  // git has no earlier version of this file to compare with, so its whole text must come back as
  // added lines.
  const GitDiff fresh = diff_of(repo, (repo / "dir/new.txt").string());
  EXPECT_EQ(fresh.path, "dir/new.txt");
  EXPECT_TRUE(fresh.untracked);
  EXPECT_NE(fresh.diff.find("+first\n+second\n"), std::string::npos) << fresh.diff;
  EXPECT_FALSE(fresh.truncated);

  // A staged file in a repository without commits has no HEAD to compare against. It is not
  // untracked, and the answer is an empty diff, not a failure.
  const fs::path empty = work / "empty";
  fs::create_directories(empty);
  sh(empty, "git init -q . && echo x > f.txt && git add f.txt");
  const GitDiff commitless = diff_of(empty, (empty / "f.txt").string());
  EXPECT_FALSE(commitless.untracked);
  EXPECT_EQ(commitless.diff, "");

  // A path outside the root goes to git as given.
  EXPECT_EQ(diff_of(repo, "/elsewhere/x.txt").path, "/elsewhere/x.txt");
  // The braces fill the fields by position: path, diff, truncated, untracked.
  EXPECT_EQ(git_diff_json({"a", "d", true, false}).dump(),
            R"({"path":"a","diff":"d","truncated":true,"untracked":false})");
}

TEST(GitDiff, a_bracketed_name_diffs_only_itself) {
  TempFolder work;
  const fs::path repo = make_repo(work / "repo");
  // Read as a glob, [draft].md means one letter out of d, r, a, f, t followed by .md, which
  // matches d.md. Both files are changed, so a pattern match would bring d.md into the diff.
  sh(repo, "echo a > '[draft].md' && echo d > d.md && git add . && git commit -q -m docs && "
           "echo changed >> '[draft].md' && echo changed >> d.md");
  const GitDiff diff = diff_of(repo, (repo / "[draft].md").string());
  EXPECT_NE(diff.diff.find("[draft].md"), std::string::npos) << diff.diff;
  // The header lines of a diff end in the file name, so d.md with its line feed would show there.
  // The bracketed name cannot match by accident, as a bracket stands before its .md.
  EXPECT_EQ(diff.diff.find("d.md\n"), std::string::npos) << diff.diff;
}

TEST(GitDiff, a_large_diff_keeps_its_first_mebibyte) {
  TempFolder work;
  const fs::path repo = make_repo(work / "repo");
  // This is a single line of 2,097,152 characters, so the cut has to fall in the middle of a line
  // to give the exact size.
  write(repo / "big.txt", std::string(2 << 20, 'x') + "\n");
  const GitDiff diff = diff_of(repo, (repo / "big.txt").string());
  EXPECT_TRUE(diff.untracked);
  EXPECT_TRUE(diff.truncated);
  EXPECT_EQ(diff.diff.size(), kMaxDiffBytes);
}

TEST(GitRun, programs_the_repository_names_never_run) {
  TempFolder work;
  const fs::path repo = make_repo(work / "repo");
  const fs::path marker = work / "marker";
  const fs::path tool = work / "tool.sh";
  // The tool leaves the marker when it runs, and then prints the files it was given, so it would
  // also pass for a working text filter.
  write(tool, "#!/bin/sh\necho ran >> " + marker.string() + "\ncat \"$@\" 2>/dev/null\n");
  fs::permissions(tool, fs::perms::owner_all);
  // Three settings through which git starts a program: fsmonitor while it looks for changes,
  // diff.external in place of its own diff, and textconv for the files that .gitattributes names.
  // This is the last shell line of the test, since a plain git command after it could run the tool
  // and leave the marker.
  sh(repo, "git config core.fsmonitor " + quoted(tool.string()) + " && git config diff.external " +
               quoted(tool.string()) + " && git config diff.shout.textconv " + quoted(tool.string()) +
               " && echo '*.txt diff=shout' > .gitattributes");
  write(repo / "a.txt", "changed\n");
  write(repo / "b.txt", "new\n");
  EXPECT_TRUE(status_of(repo).is_repo);
  // The real text has to show, so leaving the tool out must not cost the diff itself.
  EXPECT_NE(diff_of(repo, (repo / "a.txt").string()).diff.find("+changed"), std::string::npos);
  EXPECT_NE(diff_of(repo, (repo / "b.txt").string()).diff.find("+new"), std::string::npos);
  // Checked after the status and both diffs, so the marker would tell of a run by any of the
  // three.
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quenda::git
