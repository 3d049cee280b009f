// bench/render: `seq 1 3000000` in a shell through the real Terminals view, against the same
// bytes written straight into a bare xterm.js page in a web view of the same kind (the emulator's
// own ceiling). For each: bytes per second until the last line is on screen, and the page's
// longest main-thread stall seen by a 250 ms interval probe. Each side runs several times, since
// one run of the emulator alone can take twice as long as the next; the ratio compares medians.
// Prints figures next to their goals and never fails on a time: only a run whose last line never
// shows fails.
//
// Both terminals draw with the emulator's DOM renderer, so the screen can be read as text: the
// real view's WebGL context, when it has one, is lost on purpose first (the view falls back).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../common/bare_terminal.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using Clock = std::chrono::steady_clock;
using window_testing::Json;
using namespace std::chrono_literals;

constexpr int kLines = 3000000;
constexpr const char* kLastLine = "3000000";
constexpr std::chrono::minutes kRunLimit{10};
constexpr int kRuns = 3;

constexpr double kGoalRatio = 0.9;
constexpr double kGoalStallMs = 100.0;

// Lateness of a 250 ms interval, the worst kept in window.__stall; kStallRestart starts a new
// worst for the next run.
constexpr std::string_view kStallProbe = R"(
  const probe = { worst: 0, last: performance.now() };
  window.__stall = probe;
  setInterval(() => {
    const now = performance.now();
    probe.worst = Math.max(probe.worst, now - probe.last - 250);
    probe.last = now;
  }, 250);
  return true;)";
constexpr std::string_view kStallRestart = "window.__stall.worst = 0; window.__stall.last = performance.now(); return true;";

// What the shell prints for `seq 1 N`, with the terminal's line ends.
std::size_t seq_bytes(int lines) {
  std::size_t bytes = 0;
  for (int i = 1; i <= lines; ++i) bytes += std::to_string(i).size() + 2;
  return bytes;
}

struct Figures {
  double seconds = 0;
  double stall_ms = 0;
  bool complete = false;
};

// The run of median time; the longest stall of all runs.
Figures median_of(std::vector<Figures> runs) {
  Figures median;
  if (runs.empty() || !std::all_of(runs.begin(), runs.end(), [](const Figures& run) { return run.complete; })) return median;
  std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
  median = runs[runs.size() / 2];
  for (const Figures& run : runs) median.stall_ms = std::max(median.stall_ms, run.stall_ms);
  return median;
}

void print(const char* what, const Figures& run, std::size_t bytes) {
  std::printf("%-34s %8.2f MiB/s  %7.2f s  longest stall %6.1f ms%s\n", what,
              static_cast<double>(bytes) / run.seconds / (1024.0 * 1024.0), run.seconds, run.stall_ms,
              run.complete ? "" : "  (last line never shown)");
}

// How late the program's main loop runs a 10 ms tick: every delivery to the page and every
// acknowledgement from it waits for that loop, so its lateness is the view's, not the emulator's.
class MainLoopLateness {
 public:
  MainLoopLateness() { source_ = g_timeout_add(kTickMs, &MainLoopLateness::tick, this); }
  ~MainLoopLateness() { g_source_remove(source_); }
  MainLoopLateness(const MainLoopLateness&) = delete;
  MainLoopLateness& operator=(const MainLoopLateness&) = delete;

  void print(const char* when) {
    if (late_ms_.empty()) return;
    std::sort(late_ms_.begin(), late_ms_.end());
    const auto at = [&](double share) { return late_ms_[static_cast<std::size_t>(share * (late_ms_.size() - 1))]; };
    double sum = 0;
    for (double ms : late_ms_) sum += ms;
    std::printf("program main loop %s: a 10 ms tick late by median %.1f ms, p99 %.1f ms, worst %.1f ms, %.1f s in all\n",
                when, at(0.5), at(0.99), late_ms_.back(), sum / 1000.0);
  }

 private:
  static constexpr guint kTickMs = 10;
  static gboolean tick(gpointer self) {
    auto* lateness = static_cast<MainLoopLateness*>(self);
    const auto now = Clock::now();
    if (lateness->last_) {
      const double ms = std::chrono::duration<double, std::milli>(now - *lateness->last_).count() - kTickMs;
      lateness->late_ms_.push_back(std::max(0.0, ms));
    }
    lateness->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  std::optional<Clock::time_point> last_;
  std::vector<double> late_ms_;
};

bool last_line_shown(window_testing::ProgramWindow& window) {
  const auto screen = window_testing::screen_lines(window);
  return std::find(screen.begin(), screen.end(), kLastLine) != screen.end();
}

// One run in the real view: the screen cleared, then the command typed into its terminal.
Figures real_run(window_testing::ProgramWindow& window) {
  Figures run;
  window.type("clear", {"Return"});
  if (!page_testing::spin_until([&] { return !last_line_shown(window); }, kRunLimit)) return run;
  window.page(std::string(kStallRestart));
  window.type("seq 1 " + std::to_string(kLines));
  const auto start = Clock::now();
  window.type("", {"Return"});
  run.complete = page_testing::spin_until([&] { return last_line_shown(window); }, kRunLimit);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.stall_ms = window.page("return window.__stall.worst").get<double>();
  return run;
}

// The real view: a session opened as a person opens one.
std::vector<Figures> real_view(window_testing::ProgramWindow& window, Json& box) {
  std::vector<Figures> runs;
  const auto folder = window.home() / "bench";
  std::filesystem::create_directories(folder);
  if (!window_testing::open_session_through_picker(window, folder) || !window_testing::focus_terminal(window)) return runs;
  // Reading the screen once makes the terminal draw rows of text from here on.
  if (!page_testing::spin_until([&] { return !window_testing::screen_lines(window).empty(); }, kRunLimit)) return runs;
  box = window.page(
      "const term = document.querySelector('#view-terminais .terminais-work .xterm');\n"
      "const rect = term.getBoundingClientRect();\n"
      "const style = getComputedStyle(term.querySelector('.xterm-rows'));\n"
      "return {width: rect.width, height: rect.height, font: style.fontFamily, size: parseFloat(style.fontSize),\n"
      "        rows: term.querySelector('.xterm-rows').children.length};");
  window.page(std::string(kStallProbe));
  {
    MainLoopLateness idle;
    const auto until = Clock::now() + 3s;
    page_testing::spin_until([&] { return Clock::now() >= until; }, 5s);
    idle.print("with the view idle");
  }
  MainLoopLateness lateness;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(real_run(window));
    print("  a run through the view", runs.back(), seq_bytes(kLines));
    if (!runs.back().complete) break;
  }
  lateness.print("during the runs");
  return runs;
}

// The bare emulator in a web view of its own, the same bytes made in the page and written as fast
// as the emulator takes them, into a terminal reset before each run.
std::vector<Figures> bare_emulator(const Json& box) {
  std::vector<Figures> runs;
  bench::BareTerminalPage page(BENCH_XTERM_DIR);
  const auto run_in = [&](const std::string& body) { return page.run(body, kRunLimit); };
  const std::string setup =
      bench::BareTerminalPage::terminal_setup(box) +
      "const encoder = new TextEncoder();\n"
      "const chunks = []; let text = '';\n"
      "for (let i = 1; i <= " + std::to_string(kLines) + "; i++) {\n"
      "  text += i + '\\r\\n';\n"
      "  if (text.length >= 65536) { chunks.push(encoder.encode(text)); text = ''; }\n"
      "}\n"
      "if (text) chunks.push(encoder.encode(text));\n"
      "window.__chunks = chunks;\n"
      "return chunks.reduce((n, c) => n + c.length, 0);\n";
  const Json made = run_in(setup);
  run_in(std::string(kStallProbe));
  const std::string read_screen =
      "const rows = document.querySelector('#box .xterm-rows');\n"
      "return rows ? [...rows.children].some((row) => row.textContent.trim() === " + Json(kLastLine).dump() + ") : false;";
  for (int i = 0; i < kRuns; ++i) {
    Figures run;
    run_in("window.__term.reset(); return true;");
    if (!page_testing::spin_until([&] { return run_in(read_screen) == false; }, kRunLimit)) {
      runs.push_back(run);  // a terminal that never cleared fails the run, as in the view
      break;
    }
    run_in(std::string(kStallRestart));
    const auto start = Clock::now();
    run_in("for (const chunk of window.__chunks) window.__term.write(chunk); return true;");
    run.complete = page_testing::spin_until([&] { return run_in(read_screen) == true; }, kRunLimit);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.stall_ms = run_in("return window.__stall.worst").get<double>();
    runs.push_back(run);
    print("  a run of the bare emulator", run, seq_bytes(kLines));
    if (!run.complete) break;
  }
  if (made != Json(seq_bytes(kLines))) std::fprintf(stderr, "render: the bare page made %s bytes\n", made.dump().c_str());
  return runs;
}

}  // namespace

int main() {
  int status = 0;
  {
    auto& window = window_testing::program();
    Json box;
    std::printf("render: seq 1 %d, %zu bytes, %d runs of each\n", kLines, seq_bytes(kLines), kRuns);
    const Figures real = median_of(real_view(window, box));
    std::printf("render: terminal %s\n", box.dump().c_str());
    const Figures bare = box.is_object() ? median_of(bare_emulator(box)) : Figures{};
    print("through the Terminals view, median", real, seq_bytes(kLines));
    print("bare emulator, median", bare, seq_bytes(kLines));
    if (real.complete && bare.complete) {
      const double ratio = bare.seconds / real.seconds;
      std::printf("rate against the bare emulator     %8.2fx  (goal >= %.1fx)%s\n", ratio, kGoalRatio,
                  ratio >= kGoalRatio ? "" : "  MISSED");
      std::printf("longest stall in the view, any run %8.1f ms (goal <= %.0f ms)%s\n", real.stall_ms, kGoalStallMs,
                  real.stall_ms <= kGoalStallMs ? "" : "  MISSED");
    } else {
      status = 1;
    }
    window.app().exit(0);
    page_testing::spin_until([&] { return window.app().exited(); }, window_testing::kPatience);
    delete &window;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
