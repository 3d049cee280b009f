// bench/docgraph: the document graph's scan of a generated project, 10,000 Markdown files among
// 5,000 others in 500 folders, against `rg --files --no-ignore --hidden --iglob '*.md'` listing the
// same documents, with its default threads and with -j1; runs alternate after a warming round,
// medians, both ratios. The scan reads names and metadata only, as rg does here. Fails only when
// the two do not find the same number of documents, or rg cannot run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/peer.h"
#include "workspace/docgraph/scan.h"

namespace {

namespace fs = std::filesystem;
namespace docgraph = quenda::docgraph;
using bench::Clock;

constexpr int kTopFolders = 25;
constexpr int kSubFolders = 19;  // 25 + 25 * 19 = 500 folders
constexpr int kDocsPerFolder = 20;
constexpr int kOthersPerFolder = 10;
constexpr int kRounds = 15;

// Every folder holds 20 documents and 10 other files.
std::size_t fill(const fs::path& folder) {
  fs::create_directories(folder);
  for (int file = 0; file < kDocsPerFolder; ++file) {
    std::ofstream(folder / ("note-" + std::to_string(file) + ".md")) << "# Note " << file << "\n\nSee [[other]].\n";
  }
  for (int file = 0; file < kOthersPerFolder; ++file) {
    std::ofstream(folder / ("source-" + std::to_string(file) + ".txt")) << "text " << file << "\n";
  }
  return kDocsPerFolder;
}

std::size_t make_project(const fs::path& root) {
  std::size_t docs = 0;
  for (int top = 0; top < kTopFolders; ++top) {
    const fs::path area = root / ("area-" + std::to_string(top));
    docs += fill(area);
    for (int sub = 0; sub < kSubFolders; ++sub) docs += fill(area / ("topic-" + std::to_string(sub)));
  }
  return docs;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quenda-bench-docgraph-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const std::size_t docs = make_project(root);

  const std::vector<std::string> rg_default{"--files", "--no-ignore", "--hidden", "--iglob", "*.md", root.string()};
  std::vector<std::string> rg_one = rg_default;
  rg_one.insert(rg_one.begin(), "-j1");
  docgraph::ScanRegistry registry;
  std::vector<double> ours, rg_threads, rg_single;
  std::size_t scanned = 0, listed = 0;
  std::string failure;
  for (int round = 0; round <= kRounds && failure.empty(); ++round) {
    auto start = Clock::now();
    docgraph::ScanGuard guard = registry.begin("bench", "round-" + std::to_string(round));
    const auto result = docgraph::scan_document_graph(root.string(), guard);
    const double ms = bench::ms_since(start);
    start = Clock::now();
    const bench::PeerRun threads = bench::run_peer("rg", rg_default);
    const double threads_ms = bench::ms_since(start);
    start = Clock::now();
    const bench::PeerRun single = bench::run_peer("rg", rg_one);
    const double single_ms = bench::ms_since(start);
    if (!result.ok()) failure = "the scan failed: " + result.error().code + ": " + result.error().message;
    else if (!threads.ran || !single.ran) failure = "rg could not run (Debian package ripgrep): " + (threads.ran ? single.failure : threads.failure);
    scanned = result.ok() ? result.value().docs.size() : 0;
    listed = threads.lines;
    if (round == 0) continue;  // warms the caches
    ours.push_back(ms);
    rg_threads.push_back(threads_ms);
    rg_single.push_back(single_ms);
  }
  fs::remove_all(root);
  if (!failure.empty()) {
    std::fprintf(stderr, "bench/docgraph: %s\n", failure.c_str());
    return 1;
  }

  const double ours_ms = bench::median(ours), threads_ms = bench::median(rg_threads);
  const double single_ms = bench::median(rg_single);
  const int folders = kTopFolders * (1 + kSubFolders);
  std::printf("\n== bench/docgraph: a scan of %zu documents among %d other files in %d folders, medians of %d ==\n",
              docs, folders * kOthersPerFolder, folders, kRounds);
  std::printf("%-46s%-20s%-14s%s\n", "figure", "measured", "goal", "");
  std::printf("%-46s%-20.2f\n", "document-graph scan, ms", ours_ms);
  std::printf("%-46s%-20.2f\n", "rg --files ... --iglob '*.md' (threads), ms", threads_ms);
  std::printf("%-46s%-20.2f\n", "rg --files ... --iglob '*.md' -j1, ms", single_ms);
  std::printf("%-46s%-20.2f\n", "scan / rg (default threads)", bench::ratio(ours_ms, threads_ms));
  std::printf("%-46s%-20.2f\n", "scan / rg -j1", bench::ratio(ours_ms, single_ms));
  if (scanned != docs || listed != docs) {
    std::fprintf(stderr, "bench/docgraph: %zu documents made, the scan found %zu and rg listed %zu\n", docs, scanned,
                 listed);
    return 1;
  }
  return 0;
}
