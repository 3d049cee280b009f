// bench/git: git_status on a generated repository of 50,000 tracked files, 5,000 of them modified
// and 1,000 untracked beside them, its index refreshed first, against the same git status command
// line run here with its output read to the end; then git_diff of a large modified file against the
// same git diff command line. 15 runs of each, alternating after a warming round, medians, ratios.
// Fails only when an answer does not describe the repository, or git cannot run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/peer.h"
#include "workspace/git/git.h"

namespace {

namespace fs = std::filesystem;
namespace git = quenda::git;
using bench::Clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 500;
// The modifying loop counts files across folder borders, and 500 is a multiple of 10, so each
// folder gets the same share: file-0, file-10 up to file-490, 50 in each of 100 folders.
constexpr int kModifiedEvery = 10;  // 5,000 of the 50,000
constexpr int kUntracked = 1000;
constexpr int kBigLines = 20'000;
constexpr int kRuns = 15;
// Decides only between "met" and "MISSED" in the printed table; the exit code does not depend on
// it.
constexpr double kStatusGoal = 1.05;

// The environment the desktop gives every git run.
const std::vector<std::pair<std::string, std::string>> kGitEnv{
    {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}, {"GIT_LITERAL_PATHSPECS", "1"}};

// These are options of git itself, so they have to stand before the subcommand, which is why
// `args` is appended after them. Without --no-optional-locks a timed status could rewrite the
// index and change what the next run has to do; with core.fsmonitor=false git looks at the files
// itself instead of asking a monitor.
std::vector<std::string> with_guards(std::vector<std::string> args) {
  std::vector<std::string> all{"--no-optional-locks", "-c", "core.fsmonitor=false"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

fs::path tracked_file(const fs::path& root, int folder, int file) {
  return root / ("pkg-" + std::to_string(folder)) / ("file-" + std::to_string(file) + ".txt");
}

// Runs a setup step; false with the reason printed when it fails.
bool setup(const fs::path& root, std::vector<std::string> args) {
  // The commit needs an author and a committer, and passing both here lets it work on a machine
  // with no git identity configured.
  const bench::PeerRun run =
      bench::run_peer("git", std::move(args), root, {{"GIT_AUTHOR_NAME", "bench"}, {"GIT_AUTHOR_EMAIL", "bench@localhost"},
                                                     {"GIT_COMMITTER_NAME", "bench"}, {"GIT_COMMITTER_EMAIL", "bench@localhost"}});
  if (!run.ran) std::fprintf(stderr, "bench/git: %s\n", run.failure.c_str());
  return run.ran;
}

// The order matters: everything the commit should hold is written first, then changed or added to,
// so that the later edits show up as modified and untracked files. False as soon as one git step
// fails; the caller removes the tree.
bool make_repository(const fs::path& root) {
  for (int folder = 0; folder < kFolders; ++folder) {
    fs::create_directories(root / ("pkg-" + std::to_string(folder)));
    for (int file = 0; file < kFilesPerFolder; ++file) {
      std::ofstream(tracked_file(root, folder, file)) << "file " << folder << "/" << file << "\n";
    }
  }
  {
    // The enclosing block closes the stream, so the whole file is on disk before `git add` reads
    // it.
    std::ofstream big(root / "big.txt");
    for (int line = 0; line < kBigLines; ++line) big << "line " << line << " of the large tracked file\n";
  }
  // Each step needs the one before it, and || stops at the first that fails.
  if (!setup(root, {"init", "-q", "-b", "main"}) || !setup(root, {"add", "-A"}) ||
      !setup(root, {"commit", "-q", "-m", "generated tree"})) {
    return false;
  }
  int counter = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int file = 0; file < kFilesPerFolder; ++file) {
      // Appending makes the file longer, so its size alone already differs from what the index
      // recorded.
      if (counter++ % kModifiedEvery == 0) std::ofstream(tracked_file(root, folder, file), std::ios::app) << "changed\n";
    }
  }
  for (int file = 0; file < kUntracked; ++file) {
    // Spread by remainder: new-0, new-100 up to new-900 land in pkg-0, ten to a folder. Because
    // these folders also hold tracked files, git lists each new file by itself rather than one
    // entry for a whole untracked folder.
    std::ofstream(root / ("pkg-" + std::to_string(file % kFolders)) / ("new-" + std::to_string(file) + ".txt")) << "new\n";
  }
  {
    std::ofstream big(root / "big.txt");
    for (int line = 0; line < kBigLines; ++line) {
      big << "line " << line << (line % 20 == 0 ? " changed in the working tree\n" : " of the large tracked file\n");
    }
  }
  // A status that may write the index refreshes it, so every timed run compares contents only
  // where the stat data changed.
  return setup(root, {"status", "--porcelain"});
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/quenda-bench-git-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  if (!make_repository(root)) {
    fs::remove_all(root);
    return 1;
  }

  const std::vector<std::string> status_line =
      with_guards({"status", "--porcelain=v2", "--branch", "-z"});
  const std::vector<std::string> top_line = with_guards({"rev-parse", "--show-toplevel"});
  // --no-ext-diff and --no-textconv keep a user's configured diff tools from changing the output,
  // whose byte count is compared with git_diff's answer at the end.
  const std::vector<std::string> diff_line =
      with_guards({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD", "--", "big.txt"});
  std::vector<double> ours_status, git_status_ms, git_top_ms, ours_diff, git_diff_ms;
  std::string failure;
  std::size_t changes = 0, status_bytes = 0, diff_bytes = 0, peer_diff_bytes = 0;
  bool truncated = false, diff_truncated = false;
  // Round 0 warms up, so kRuns = 15 makes 16 rounds. A failure lets its own round finish and then
  // ends the loop.
  for (int run = 0; run <= kRuns && failure.empty(); ++run) {
    auto start = Clock::now();
    auto status = git::git_status(root.string());
    const double status_ms = bench::ms_since(start);
    start = Clock::now();
    const bench::PeerRun peer_status = bench::run_peer("git", status_line, root, kGitEnv);
    const double peer_status_ms = bench::ms_since(start);
    start = Clock::now();
    const bench::PeerRun peer_top = bench::run_peer("git", top_line, root, kGitEnv);
    const double peer_top_ms = bench::ms_since(start);
    start = Clock::now();
    auto diff = git::git_diff(root.string(), (root / "big.txt").string());
    const double diff_ms = bench::ms_since(start);
    start = Clock::now();
    const bench::PeerRun peer_diff = bench::run_peer("git", diff_line, root, kGitEnv);
    const double peer_diff_ms = bench::ms_since(start);

    // Only the first failure is kept: git's own runs are looked at before the two answers, whose
    // error texts fill `failure` only while it is still empty.
    for (const bench::PeerRun* peer : {&peer_status, &peer_top, &peer_diff}) {
      if (!peer->ran && failure.empty()) failure = peer->failure;
    }
    if (auto* answer = std::get_if<git::GitStatus>(&status)) {
      // A folder not recognised as a repository counts as zero changes, which the check before the
      // return turns into a failed run.
      changes = answer->is_repo ? answer->changes.size() : 0;
      truncated = answer->truncated;
    } else if (failure.empty()) {
      failure = "git_status: " + std::get<std::string>(status);
    }
    if (auto* answer = std::get_if<git::GitDiff>(&diff)) {
      diff_bytes = answer->diff.size();
      diff_truncated = answer->truncated;
    } else if (failure.empty()) {
      failure = "git_diff: " + std::get<std::string>(diff);
    }
    // Overwritten every round, like the counts and flags above, so the final check judges the last
    // round alone.
    status_bytes = peer_status.bytes;
    peer_diff_bytes = peer_diff.bytes;
    if (run == 0) continue;  // warms the caches
    ours_status.push_back(status_ms);
    git_status_ms.push_back(peer_status_ms);
    git_top_ms.push_back(peer_top_ms);
    ours_diff.push_back(diff_ms);
    git_diff_ms.push_back(peer_diff_ms);
  }
  // Removed before anything is reported, so both the failing and the succeeding exits below leave
  // no tree behind.
  fs::remove_all(root);
  if (!failure.empty()) {
    std::fprintf(stderr, "bench/git: %s\n", failure.c_str());
    return 1;
  }

  const double status_ratio = bench::ratio(bench::median(ours_status), bench::median(git_status_ms));
  const double diff_ratio = bench::ratio(bench::median(ours_diff), bench::median(git_diff_ms));
  std::printf("\n== bench/git: %d tracked files, %d modified, %d untracked; medians of %d ==\n",
              kFolders * kFilesPerFolder, kFolders * kFilesPerFolder / kModifiedEvery, kUntracked, kRuns);
  std::printf("%-46s%-20s%-14s%s\n", "figure", "measured", "goal", "");
  std::printf("%-46s%-20.2f\n", "git_status, ms", bench::median(ours_status));
  std::printf("%-46s%-20.2f\n", "git status --porcelain=v2 --branch -z, ms", bench::median(git_status_ms));
  std::printf("%-46s%-20.2f%-14s%s\n", "git_status / git status", status_ratio, "<= 1.05",
              status_ratio <= kStatusGoal ? "met" : "MISSED");
  std::printf("%-46s%-20.2f\n", "git rev-parse --show-toplevel alone, ms", bench::median(git_top_ms));
  std::printf("%-46s%-20.2f\n", "git_diff of a large modified file, ms", bench::median(ours_diff));
  std::printf("%-46s%-20.2f\n", "git diff HEAD -- <file>, ms", bench::median(git_diff_ms));
  std::printf("%-46s%-20.2f\n", "git_diff / git diff", diff_ratio);
  // 5,000 modified files, 1,000 untracked and big.txt make 6,001 entries, cut to kMaxChanges if
  // that is smaller. The literal 5000 stands for kFolders * kFilesPerFolder / kModifiedEvery and
  // has to follow when those change.
  const std::size_t expected_changes = std::min<std::size_t>(git::kMaxChanges, 5000 + kUntracked + 1);
  // A status that was not truncated counts as a failure, so this check relies on the generated
  // tree holding more changes than git_status keeps. The two diffs are compared by length, not by
  // content, and a truncated one fails even if the lengths agree.
  if (changes != expected_changes || !truncated || status_bytes == 0 || diff_truncated ||
      diff_bytes != peer_diff_bytes) {
    std::fprintf(stderr,
                 "bench/git: git_status kept %zu changes%s (%zu expected), git_diff gave %zu bytes%s where git "
                 "diff gave %zu\n",
                 changes, truncated ? ", truncated" : "", expected_changes, diff_bytes,
                 diff_truncated ? " (truncated)" : "", peer_diff_bytes);
    return 1;
  }
  return 0;
}
