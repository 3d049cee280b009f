// bench/find: quick open's first search of a root, on a fresh cache whose visit limit covers the
// whole generated tree of 100,000 files, against `fdfind -u -F <query>` on the same tree with its
// default threads and with -j1; runs alternate after a warming round, medians, the ratio against
// the faster fd. Then a search served from the index the first one built. Fails only when a search
// does not find what the tree holds, or fd cannot run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/peer.h"
#include "workspace/files/find.h"

namespace {

namespace fs = std::filesystem;
namespace files = quenda::files;
using bench::Clock;

constexpr int kTopFolders = 100;
constexpr int kSubFolders = 10;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFiles = std::size_t{kTopFolders} * kSubFolders * kFilesPerFolder;
constexpr std::size_t kVisitLimit = 2 * kFiles;
constexpr int kRounds = 9;
constexpr int kIndexedSearches = 50;
constexpr double kGoalRatio = 1.1;
// One file in 1,000 is named after it; scoring still reads every entry.
constexpr const char* kQuery = "ledger";

// 100 folders of 10 folders of 100 files; no dot names and nothing the walk skips.
std::size_t make_tree(const fs::path& root) {
  std::size_t matching = 0;
  for (int top = 0; top < kTopFolders; ++top) {
    for (int sub = 0; sub < kSubFolders; ++sub) {
      const fs::path folder = root / ("module-" + std::to_string(top)) / ("part-" + std::to_string(sub));
      fs::create_directories(folder);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        const bool named = sub == 3 && file == 7;
        matching += named ? 1 : 0;
        std::ofstream(folder / ((named ? "ledger-" : "entry-") + std::to_string(file) + ".txt"));
      }
    }
  }
  return matching;
}

// The first search of a fresh cache, in milliseconds; `found` gets how many it answered.
double first_search_ms(const fs::path& root, std::size_t& found, bool& truncated) {
  files::FindCache cache(&std::chrono::steady_clock::now, kVisitLimit);
  const auto start = Clock::now();
  auto result = cache.find(root.string(), kQuery, 500);
  const double ms = bench::ms_since(start);
  found = result.ok() ? result.value().items.size() : 0;
  truncated = result.ok() && result.value().truncated;
  return ms;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quenda-bench-find-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const std::size_t matching = make_tree(root);

  const std::vector<std::string> fd_default{"-u", "-F", kQuery, root.string()};
  const std::vector<std::string> fd_one{"-u", "-F", "-j1", kQuery, root.string()};
  std::vector<double> ours, fd_threads, fd_single;
  std::size_t found = 0, fd_lines = 0;
  bool truncated = false;
  std::string failure;
  for (int round = 0; round <= kRounds && failure.empty(); ++round) {
    const double ms = first_search_ms(root, found, truncated);
    auto start = Clock::now();
    const bench::PeerRun threads = bench::run_peer("fdfind", fd_default);
    const double threads_ms = bench::ms_since(start);
    start = Clock::now();
    const bench::PeerRun single = bench::run_peer("fdfind", fd_one);
    const double single_ms = bench::ms_since(start);
    if (!threads.ran || !single.ran) failure = threads.ran ? single.failure : threads.failure;
    fd_lines = threads.lines;
    if (round == 0) continue;  // warms the caches
    ours.push_back(ms);
    fd_threads.push_back(threads_ms);
    fd_single.push_back(single_ms);
  }

  // Searches served from the index of a cache that has walked the root once.
  files::FindCache cache(&std::chrono::steady_clock::now, kVisitLimit);
  (void)cache.find(root.string(), kQuery, 500);
  std::vector<double> indexed;
  for (int i = 0; i < kIndexedSearches; ++i) {
    const auto start = Clock::now();
    (void)cache.find(root.string(), kQuery, 60);
    indexed.push_back(bench::ms_since(start));
  }
  fs::remove_all(root);

  if (!failure.empty()) {
    std::fprintf(stderr, "bench/find: fd could not run (Debian package fd-find): %s\n", failure.c_str());
    return 1;
  }
  const double ours_ms = bench::median(ours), threads_ms = bench::median(fd_threads);
  const double single_ms = bench::median(fd_single);
  const double faster = std::min(threads_ms, single_ms);
  const double ratio = bench::ratio(ours_ms, faster);
  std::printf("\n== bench/find: quick open's first search of %zu files against fd, medians of %d ==\n", kFiles,
              kRounds);
  std::printf("%-46s%-20s%-14s%s\n", "figure", "measured", "goal", "");
  std::printf("%-46s%-20.2f\n", "first search of a fresh cache, ms", ours_ms);
  std::printf("%-46s%-20.2f\n", "fdfind -u -F (default threads), ms", threads_ms);
  std::printf("%-46s%-20.2f\n", "fdfind -u -F -j1, ms", single_ms);
  std::printf("%-46s%-20.2f%-14s%s\n", "first search / faster fd", ratio, "<= 1.10", ratio <= kGoalRatio ? "met" : "MISSED");
  std::printf("%-46s%-20.3f\n", "search served from the index, ms (median)", bench::median(indexed));
  if (found != matching || fd_lines != matching || truncated) {
    std::fprintf(stderr, "bench/find: %zu files match, the search answered %zu%s and fd listed %zu\n", matching, found,
                 truncated ? " (truncated)" : "", fd_lines);
    return 1;
  }
  return 0;
}
