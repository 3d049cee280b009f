// bench/office: a generated multi-page DOCX converted to PDF by the conversion behind
// office_convert, forced so LibreOffice runs every time, against the same soffice command line run
// here with a warmed profile of its own; alternating (each first in turn), medians, ratio against its goal. Then the
// second open of the unchanged document, answered from the cache. Fails only when a conversion
// does not give a PDF.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/process.h"
#include "workspace/preview/office.h"

namespace {

namespace fs = std::filesystem;
namespace preview = quenda::preview;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr int kCachedCalls = 50;
constexpr double kGoalRatio = 1.1;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// soffice with the product's arguments, its profile and output folder given; true when it ended.
bool run_soffice(const fs::path& program, const fs::path& profile, const fs::path& out, const fs::path& document,
                 const std::string& format) {
  quenda::ProcessSpec spec;
  spec.command.program = program.string();
  spec.command.args = {"--headless", "--norestore", "--nologo", "--nolockcheck",
                       "-env:UserInstallation=" + preview::libreoffice_profile_url(profile), "--convert-to", format,
                       "--outdir", out.string(), document.string()};
  auto started = quenda::Process::start(std::move(spec));
  if (auto* failure = std::get_if<std::string>(&started)) {
    std::fprintf(stderr, "bench/office: %s\n", failure->c_str());
    return false;
  }
  auto& process = std::get<quenda::Process>(started);
  const bool ended = process.wait_until(Clock::now() + std::chrono::minutes(2));
  process.kill_group();
  process.reap();
  return ended;
}

// An RTF of about `pages` pages of running text, one page break after each.
void write_rtf(const fs::path& file, int pages) {
  std::ofstream out(file);
  out << "{\\rtf1\\ansi{\\fonttbl\\f0\\froman Times;}\\f0\\fs24\n";
  for (int page = 0; page < pages; ++page) {
    out << "{\\b Capitulo " << page + 1 << "}\\par\n";
    for (int paragraph = 0; paragraph < 12; ++paragraph) {
      out << "Paragrafo " << paragraph + 1 << " da pagina " << page + 1
          << ": um texto corrido que o LibreOffice compoe em linhas, com palavras bastantes para encher a linha e "
             "passar para a seguinte varias vezes antes do fim do paragrafo.\\par\n";
    }
    out << "\\page\n";
  }
  out << "}\n";
}

}  // namespace

int main() {
  const std::optional<fs::path> soffice = preview::find_libreoffice(preview::LibreOfficeSearch::standard());
  if (!soffice) {
    std::fprintf(stderr, "bench/office: LibreOffice is not installed\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "quenda-bench-office-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{base};

  const fs::path peer_profile = base / "peer-profile";
  const fs::path peer_out = base / "peer-out";
  fs::create_directories(peer_out);
  write_rtf(base / "relatorio.rtf", 30);
  // The DOCX is made by LibreOffice itself, which also warms the peer's profile.
  if (!run_soffice(*soffice, peer_profile, base, base / "relatorio.rtf", "docx") || !fs::exists(base / "relatorio.docx")) {
    std::fprintf(stderr, "bench/office: LibreOffice did not make the DOCX\n");
    return 1;
  }
  const fs::path document = base / "relatorio.docx";

  preview::OfficeSetup setup{.home = base, .cache = base / "cache"};
  preview::OfficeQueue queue;
  preview::PreviewRoots roots;
  auto product = [&](bool force) {
    const auto start = Clock::now();
    auto converted = preview::convert_office_document(setup, queue, roots, document.string(), force);
    const double ms = ms_since(start);
    if (!converted.ok()) {
      std::fprintf(stderr, "bench/office: %s: %s\n", converted.error().code.c_str(), converted.error().message.c_str());
      return -1.0;
    }
    return ms;
  };
  auto peer = [&] {
    const auto start = Clock::now();
    const bool ok = run_soffice(*soffice, peer_profile, peer_out, document, "pdf");
    const double ms = ms_since(start);
    std::error_code missing;
    if (!ok || !fs::exists(peer_out / "relatorio.pdf", missing)) return -1.0;
    fs::remove(peer_out / "relatorio.pdf", missing);
    return ms;
  };

  // One run of each first: the product's profile is made by its first conversion.
  if (product(true) < 0 || peer() < 0) return 1;
  std::vector<double> ours, theirs;
  // Which goes first changes every round, so a machine slowing down or speeding up weighs on both.
  for (int run = 0; run < kRuns; ++run) {
    double a = 0;
    double b = 0;
    if (run % 2 == 0) {
      a = product(true);
      b = peer();
    } else {
      b = peer();
      a = product(true);
    }
    if (a < 0 || b < 0) return 1;
    ours.push_back(a);
    theirs.push_back(b);
  }
  const double ratio = median(ours) / median(theirs);
  std::printf("office: forced conversion of a %d-page DOCX, median of %d: %.0f ms; soffice alone: %.0f ms; ratio %.3f "
              "(goal <= %.1f) %s\n",
              30, kRuns, median(ours), median(theirs), ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED");

  std::vector<double> cached;
  for (int call = 0; call < kCachedCalls; ++call) {
    const double ms = product(false);
    if (ms < 0) return 1;
    cached.push_back(ms);
  }
  std::printf("office: second open of the unchanged document (from the cache), median of %d: %.3f ms\n", kCachedCalls,
              median(cached));
  return 0;
}
