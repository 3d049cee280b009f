// bench/render: `seq 1 3000000` in a shell through the real Terminals view, against the same
// bytes written straight into a bare xterm.js page in a web view of the same kind (the emulator's
// own ceiling). For each: bytes per second until the last line is on screen, and the page's
// longest main-thread stall seen by a 250 ms interval probe. Prints figures next to their goals
// and never fails on a time: only a run whose last line never shows fails.
//
// Both terminals draw with the emulator's DOM renderer, so the screen can be read as text: the
// real view's WebGL context, when it has one, is lost on purpose first (the view falls back).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

constexpr double kGoalRatio = 0.9;
constexpr double kGoalStallMs = 100.0;

// Lateness of a 250 ms interval, the worst kept in window.__stall.
constexpr std::string_view kStallProbe = R"(
  const probe = { worst: 0, last: performance.now() };
  window.__stall = probe;
  setInterval(() => {
    const now = performance.now();
    probe.worst = Math.max(probe.worst, now - probe.last - 250);
    probe.last = now;
  }, 250);
  return true;)";

// The bare page: the emulator and its fit add-on, one terminal filling a box of the real
// terminal's size in its font.
constexpr std::string_view kBarePage = R"(<!doctype html>
<meta charset="utf-8">
<link rel="stylesheet" href="bench://page/xterm.css">
<style>html, body { margin: 0; background: #000; } #box { position: absolute; left: 0; top: 0; }</style>
<div id="box"></div>
<script src="bench://page/xterm.js"></script>
<script src="bench://page/addon-fit.js"></script>)";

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

void print(const char* what, const Figures& run, std::size_t bytes) {
  std::printf("%-34s %8.2f MiB/s  %7.2f s  longest stall %6.1f ms%s\n", what,
              static_cast<double>(bytes) / run.seconds / (1024.0 * 1024.0), run.seconds, run.stall_ms,
              run.complete ? "" : "  (last line never shown)");
}

Json run_in(WebKitWebView* view, const std::string& body) {
  auto answer = page_testing::start_in_page(view, body);
  if (!page_testing::spin_until([&] { return answer->done; }, kRunLimit)) return nullptr;
  if (!answer->error.empty()) {
    std::fprintf(stderr, "render: page script failed: %s\n", answer->error.c_str());
    return nullptr;
  }
  return answer->value;
}

// The real view: a session opened as a person opens one, the command typed into its terminal.
Figures real_view(window_testing::ProgramWindow& window, Json& box) {
  Figures run;
  const auto folder = window.home() / "bench";
  std::filesystem::create_directories(folder);
  if (!window_testing::open_session_through_picker(window, folder) || !window_testing::focus_terminal(window)) return run;
  // Reading the screen once makes the terminal draw rows of text from here on.
  if (!page_testing::spin_until([&] { return !window_testing::screen_lines(window).empty(); }, kRunLimit)) return run;
  box = window.page(
      "const term = document.querySelector('#view-terminais .terminais-work .xterm');\n"
      "const rect = term.getBoundingClientRect();\n"
      "const style = getComputedStyle(term.querySelector('.xterm-rows'));\n"
      "return {width: rect.width, height: rect.height, font: style.fontFamily, size: parseFloat(style.fontSize),\n"
      "        rows: term.querySelector('.xterm-rows').children.length};");
  window.page(std::string(kStallProbe));
  window.type("seq 1 " + std::to_string(kLines));
  const auto start = Clock::now();
  window.type("", {"Return"});
  run.complete = page_testing::spin_until(
      [&] {
        const auto screen = window_testing::screen_lines(window);
        return std::find(screen.begin(), screen.end(), kLastLine) != screen.end();
      },
      kRunLimit);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.stall_ms = window.page("return window.__stall.worst").get<double>();
  return run;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void serve_bare_page(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::filesystem::path xterm = BENCH_XTERM_DIR;
  std::string body;
  const char* type = "text/javascript";
  if (path == "/index.html") {
    body = kBarePage;
    type = "text/html";
  } else if (path == "/xterm.js") {
    body = read_whole(xterm / "xterm/lib/xterm.js");
  } else if (path == "/addon-fit.js") {
    body = read_whole(xterm / "addon-fit/lib/addon-fit.js");
  } else if (path == "/xterm.css") {
    body = read_whole(xterm / "xterm/css/xterm.css");
    type = "text/css";
  }
  if (body.empty()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s here", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The bare emulator in a web view of its own, the same bytes made in the page and written as fast
// as the emulator takes them.
Figures bare_emulator(const Json& box) {
  Figures run;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bench", serve_bare_page, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 880);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bench://page/index.html");
  page_testing::spin_until([&] { return !webkit_web_view_is_loading(view); }, kRunLimit);

  const std::string setup =
      "const box = " + box.dump() +
      ";\n"
      "const el = document.getElementById('box');\n"
      "el.style.width = box.width + 'px'; el.style.height = box.height + 'px';\n"
      "const term = new Terminal({fontFamily: box.font, fontSize: box.size, scrollback: 5000});\n"
      "const fit = new FitAddon.FitAddon();\n"
      "term.loadAddon(fit); term.open(el); fit.fit();\n"
      "window.__term = term;\n"
      "const encoder = new TextEncoder();\n"
      "const chunks = []; let text = '';\n"
      "for (let i = 1; i <= " + std::to_string(kLines) + "; i++) {\n"
      "  text += i + '\\r\\n';\n"
      "  if (text.length >= 65536) { chunks.push(encoder.encode(text)); text = ''; }\n"
      "}\n"
      "if (text) chunks.push(encoder.encode(text));\n"
      "window.__chunks = chunks;\n"
      "return chunks.reduce((n, c) => n + c.length, 0);\n";
  const Json made = run_in(view, setup);
  run_in(view, std::string(kStallProbe));
  const auto start = Clock::now();
  run_in(view, "for (const chunk of window.__chunks) window.__term.write(chunk); return true;");
  const std::string read_screen =
      "const rows = document.querySelector('#box .xterm-rows');\n"
      "return rows ? [...rows.children].some((row) => row.textContent.trim() === " + Json(kLastLine).dump() + ") : false;";
  run.complete = page_testing::spin_until([&] { return run_in(view, read_screen) == true; }, kRunLimit);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.stall_ms = run_in(view, "return window.__stall.worst").get<double>();
  if (made != Json(seq_bytes(kLines))) std::fprintf(stderr, "render: the bare page made %s bytes\n", made.dump().c_str());
  gtk_widget_destroy(window);
  g_object_unref(context);
  return run;
}

}  // namespace

int main() {
  int status = 0;
  {
    auto& window = window_testing::program();
    Json box;
    const Figures real = real_view(window, box);
    std::printf("render: seq 1 %d, %zu bytes; terminal %s\n", kLines, seq_bytes(kLines), box.dump().c_str());
    const Figures bare = box.is_object() ? bare_emulator(box) : Figures{};
    print("through the Terminals view", real, seq_bytes(kLines));
    print("bare emulator, same web view kind", bare, seq_bytes(kLines));
    if (real.complete && bare.complete) {
      const double ratio = bare.seconds / real.seconds;
      std::printf("rate against the bare emulator     %8.2fx  (goal >= %.1fx)%s\n", ratio, kGoalRatio,
                  ratio >= kGoalRatio ? "" : "  MISSED");
      std::printf("longest stall in the view          %8.1f ms (goal <= %.0f ms)%s\n", real.stall_ms, kGoalStallMs,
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
