// bench/idle: what the real program costs while nobody works in it. Each screen is left alone for
// 10 s to settle, then measured from /proc over 30 s of rest: per process (the program, its web
// process, its network process) the share of one core and the resident memory, at the start and
// the end of the rest. In the same run, the same figures for a bare page with nothing on it in a
// web view of the same kind: the floor, printed beside each case.
//
// The screens: the first screen of a fresh home; the empty Terminals view; each view the sidebar
// offers, empty as a new user has it; ten idle shell sessions, one shown; the same with another
// window holding the keyboard. Prints figures next to their goals and never fails on them: only a screen that never
// came fails the run.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../ipc/process_stats.h"
#include "host/compositing.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

// Last: the X headers define words such as None and Bool as macros.
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;
using window_testing::Json;

constexpr auto kSettle = 10s;
constexpr auto kRest = 30s;
constexpr int kSessions = 10;

// The page's running animations, as "name on class" texts.
constexpr const char* kRunningAnimations =
    "return document.getAnimations().filter((a) => a.playState === 'running')"
    ".map((a) => `${a.animationName ?? a.transitionProperty ?? '?'} on ${a.effect?.target?.className ?? '?'}`);";

// Share of one core above the floor, in percent.
constexpr double kGoalAboveFloor = 1.0;
// "At the floor": within what two runs of the same bare page differ by here.
constexpr double kGoalAtFloor = 0.25;
constexpr double kGoalSessionMiB = 2.0;

// The processes measured, by the name the kernel keeps for each (15 characters).
constexpr const char* kWebProcess = "WebKitWebProces";
constexpr const char* kNetworkProcess = "WebKitNetworkPr";

struct Usage {
  double core_percent = 0;
  long rss_start_kib = 0;
  long rss_end_kib = 0;
  bool present = false;
};

struct Figures {
  Usage program, web, network;
  // The threads of the program and of its web process that spent most over the rest.
  std::vector<bench::ThreadTime> busiest, web_busiest;
  Json animations;  // what the page still animated at the end of the rest
  double total() const { return program.core_percent + web.core_percent + network.core_percent; }
};

// The newest of this process's descendants with that name that is not in `exclude`.
std::optional<pid_t> newest_named(const char* name, const std::vector<pid_t>& exclude) {
  std::optional<pid_t> found;
  for (pid_t pid : bench::descendants_named(name)) {
    if (std::find(exclude.begin(), exclude.end(), pid) != exclude.end()) continue;
    if (!found || pid > *found) found = pid;
  }
  return found;
}

// Turns the main loop as the program does between events, without the polling of the tests' own
// waits, for `how_long`.
void rest(std::chrono::milliseconds how_long) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(static_cast<guint>(how_long.count()), [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Settles, then measures each given process over the rest.
Figures measure(std::optional<pid_t> program, std::optional<pid_t> web, std::optional<pid_t> network) {
  rest(kSettle);
  struct Process {
    std::optional<pid_t> pid;
    Usage* usage;
    std::optional<bench::ProcessSample> start;
  };
  Figures figures;
  std::vector<Process> processes{{program, &figures.program, {}}, {web, &figures.web, {}}, {network, &figures.network, {}}};
  for (auto& process : processes) {
    if (process.pid) process.start = bench::sample(*process.pid);
  }
  const auto threads_before = program ? bench::thread_times(*program) : std::vector<bench::ThreadTime>{};
  const auto web_threads_before = web ? bench::thread_times(*web) : std::vector<bench::ThreadTime>{};
  const auto began = std::chrono::steady_clock::now();
  rest(kRest);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (program) figures.busiest = bench::busiest_between(threads_before, bench::thread_times(*program), 3);
  if (web) figures.web_busiest = bench::busiest_between(web_threads_before, bench::thread_times(*web), 3);
  for (auto& process : processes) {
    if (!process.start) continue;
    const auto end = bench::sample(*process.pid);
    if (!end) continue;
    process.usage->present = true;
    process.usage->core_percent = (end->cpu_seconds - process.start->cpu_seconds) / seconds * 100.0;
    process.usage->rss_start_kib = process.start->rss_kib;
    process.usage->rss_end_kib = end->rss_kib;
  }
  return figures;
}

std::string cell(const Usage& usage) {
  if (!usage.present) return "         -                ";
  char text[64];
  std::snprintf(text, sizeof text, "%6.2f %%  %7.1f MiB%+6.1f", usage.core_percent, usage.rss_end_kib / 1024.0,
                (usage.rss_end_kib - usage.rss_start_kib) / 1024.0);
  return text;
}

void print_header() {
  std::printf("%-44s %-26s %-26s %-26s %s\n", "idle: 30 s of rest after 10 s", "program (core, RSS, growth)",
              "web process", "network process", "all, above the floor");
}

void print(const char* what, const Figures& figures, const Figures* floor, double goal = kGoalAboveFloor) {
  std::printf("%-44s %s %s %s", what, cell(figures.program).c_str(), cell(figures.web).c_str(), cell(figures.network).c_str());
  if (floor != nullptr) {
    const double above = figures.total() - floor->total();
    std::printf(" %6.2f %% (goal <= %.2f %%)%s", above, goal, above <= goal ? "" : "  MISSED");
  }
  std::printf("\n");
  const auto threads = [](const char* whose, const std::vector<bench::ThreadTime>& busiest) {
    if (busiest.empty()) return;
    std::printf("   busiest threads of the %-18s", whose);
    for (const auto& thread : busiest) std::printf("  %s %.2f s", thread.name.c_str(), thread.cpu_seconds);
    std::printf("\n");
  };
  threads("program", figures.busiest);
  threads("web process", figures.web_busiest);
  if (figures.animations.is_array() && !figures.animations.empty()) {
    std::printf("   running animations at the end       %s\n", figures.animations.dump().c_str());
  }
  std::fflush(stdout);
}

// A bare page in a web view of the kind the program uses, with a context (and so processes) of
// its own, measured like the program: this process, which shows it before the program starts,
// stands in the program's column (a GTK main loop and the engine's own threads on this side).
Figures bare_page() {
  const auto before_web = bench::descendants_named(kWebProcess);
  const auto before_network = bench::descendants_named(kNetworkProcess);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 880);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  host::choose_compositing(webkit_web_view_get_settings(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><meta charset=\"utf-8\"><body></body>", "about:blank");
  page_testing::spin_until([&] { return !webkit_web_view_is_loading(view); }, window_testing::kPatience);
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  page_testing::spin_until([&] { return window_testing::run_tool({"xdotool", "windowfocus", "--sync", xid}).ok; },
                           window_testing::kPatience);
  const Figures figures = measure(getpid(), newest_named(kWebProcess, before_web), newest_named(kNetworkProcess, before_network));
  gtk_widget_destroy(window);
  g_object_unref(context);
  return figures;
}

// The views the sidebar offers, by their labels: on a new user's data each shows its empty state.
std::vector<std::string> sidebar_views(window_testing::ProgramWindow& window) {
  std::vector<std::string> views;
  const Json labels = window.page("return [...document.querySelectorAll('.mac-nav-item')].map((item) => item.textContent.trim());");
  if (labels.is_array()) {
    for (const Json& label : labels) views.push_back(label.get<std::string>());
  }
  return views;
}

}  // namespace

int main() {
  int status = 0;
  {
    print_header();
    const Figures floor = bare_page();
    print("floor: a bare page in the same web view", floor, nullptr);

    // The floor's processes may outlive its view for a moment.
    const auto floor_web = bench::descendants_named(kWebProcess);
    const auto floor_network = bench::descendants_named(kNetworkProcess);
    window_testing::ProgramSetup first_run;
    first_run.first_run = true;
    auto& window = window_testing::program(first_run);
    const auto program_figures = [&] {
      Figures figures = measure(getpid(), newest_named(kWebProcess, floor_web), newest_named(kNetworkProcess, floor_network));
      figures.animations = window.page(kRunningAnimations);
      return figures;
    };

    window_testing::focus_main_window(window);
    print("1. first screen of a fresh home", program_figures(), &floor);

    if (!window.finish_first_run()) status = 1;
    window_testing::focus_main_window(window);
    const Figures empty = program_figures();
    print("2. empty Terminals view", empty, &floor);

    const auto views = sidebar_views(window);
    for (std::size_t i = 0; i < views.size(); ++i) {
      const std::string item = "document.querySelectorAll('.mac-nav-item')[" + std::to_string(i) + "]";
      window.page(item + "?.click(); return true;");
      if (!window.wait_in_page(item + "?.classList.contains('is-active') === true")) {
        std::printf("idle: the view %s never showed\n", views[i].c_str());
        status = 1;
        continue;
      }
      print(("5. view " + views[i] + ", empty").c_str(), program_figures(), &floor);
    }
    window.page("document.querySelector('.mac-nav-item')?.click(); return true;");

    for (int i = 0; i < kSessions && status == 0; ++i) {
      const auto folder = window.home() / ("idle-" + std::to_string(i));
      std::filesystem::create_directories(folder);
      if (!window_testing::open_session_through_picker(window, folder)) status = 1;
    }
    if (status == 0) {
      window_testing::focus_main_window(window);
      const Figures sessions = program_figures();
      print("3. ten idle shell sessions, one shown", sessions, &floor);
      const double per_session_mib = (sessions.program.rss_end_kib - empty.program.rss_end_kib) / 1024.0 / kSessions;
      std::printf("%-44s %6.2f MiB per session in the program (goal < %.1f MiB)%s\n", "   memory of one idle session",
                  per_session_mib, kGoalSessionMiB, per_session_mib < kGoalSessionMiB ? "" : "  MISSED");
      {
        window_testing::OtherWindow other;
        print("4. the same, another window has the keyboard", program_figures(), &floor, kGoalAtFloor);
      }
    } else {
      std::printf("idle: the ten sessions did not open\n");
    }

    window.app().exit(0);
    page_testing::spin_until([&] { return window.app().exited(); }, window_testing::kPatience);
    delete &window;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
