// bench/echo: how long a keystroke takes to come back on screen in the real Terminals view, from
// the key event in the page through `pty_write`, the shell's echo and the output path to the row
// drawn again; 1,000 keys with the view idle, and 1,000 while another session floods. Beside them
// the same echo measured at a pty alone (a thread writing the key to the master and reading the
// echo back), idle and beside the same flood read by a plain loop: what the view adds is the
// difference. Also the same keys into a bare emulator page in a web view of the same kind that
// echoes them itself: what this web view takes from any key to its echo on screen. Prints figures
// next to their goals and never fails on a time: only keys whose echo never shows fail the run.
//
// The terminal draws with the emulator's DOM renderer, so the page sees the echo land in the row
// elements the moment the renderer writes them, the frame it is painted in.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../common/bare_terminal.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"
#include "workspace/terminal/manager.h"
#include "workspace/terminal/pty.h"
#include "workspace/terminal/shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace terminal = quenda::terminal;
using window_testing::Json;

constexpr int kKeys = 1000;
constexpr double kGoalIdleMs = 5.0;
constexpr double kGoalFloodMs = 20.0;
// The flood: the same loop in the view's other session and beside the pty alone.
constexpr const char* kFloodLine = "while [ ! -e stop ]; do seq 1 100000; done\n";

struct Figures {
  std::vector<double> ms;
  int missed = 0;

  double at(double share) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1))];
  }
};

void print(const char* what, const Figures& figures) {
  std::printf("%-44s p50 %7.2f ms  p99 %7.2f ms  worst %7.2f ms  (%zu keys%s)\n", what, figures.at(0.5), figures.at(0.99),
              figures.at(1.0), figures.ms.size(), figures.missed > 0 ? ", some never echoed" : "");
}

terminal::TerminalPrefs bench_prefs() {
  terminal::TerminalPrefs prefs;
  prefs.shell = "/bin/bash";
  return prefs;
}

terminal::PtyCommand shell_command(const std::filesystem::path& folder) {
  const terminal::TerminalPrefs prefs = bench_prefs();
  return terminal::build_terminal_command(terminal::Purpose::Session, prefs, terminal::resolve_default_shell(prefs), folder,
                                          folder);
}

// Reads from `master` until `wanted` is among what arrived since the last call, or `limit` passed.
bool read_until(terminal::Master& master, std::string& seen, const std::string& wanted, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (seen.find(wanted) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    const std::size_t count = master.read(buffer);
    if (count == 0) return false;
    seen.append(reinterpret_cast<const char*>(buffer.data()), count);
  }
  seen.erase(0, seen.find(wanted) + wanted.size());
  return true;
}

// The echo at a pty alone: the key written to the master, the time until its echo is read back.
// With `flood`, a second shell floods meanwhile, read by a plain loop of its own.
Figures pty_alone(const std::filesystem::path& folder, bool flood) {
  Figures figures;
  std::atomic<bool> flooding{true};
  std::thread flood_reader;
  std::shared_ptr<terminal::Master> flood_master;
  std::shared_ptr<quenda::Child> flood_child;
  if (flood) {
    auto started = terminal::start_pty(shell_command(folder), 120, 32);
    if (auto* process = std::get_if<terminal::PtyProcess>(&started)) {
      flood_master = process->master;
      flood_child = process->child;
      const std::string line = "cd /tmp; " + std::string(kFloodLine);
      flood_master->write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      flood_reader = std::thread([&] {
        std::vector<std::uint8_t> buffer(64 * 1024);
        while (flooding.load() && flood_master->read(buffer) > 0) {
        }
      });
    }
  }
  auto started = terminal::start_pty(shell_command(folder), 120, 32);
  if (auto* process = std::get_if<terminal::PtyProcess>(&started)) {
    auto& master = *process->master;
    std::string seen;
    const std::string ready = "echo PRONTO-$((6*7))\n";
    master.write_all(std::span(reinterpret_cast<const std::uint8_t*>(ready.data()), ready.size()));
    if (read_until(master, seen, "PRONTO-42", 30s)) {
      // Past the prompt that follows.
      std::this_thread::sleep_for(200ms);
      std::vector<std::uint8_t> drain(64 * 1024);
      seen.clear();
      for (int i = 0; i < kKeys; ++i) {
        const bool letter = i % 2 == 0;
        const std::uint8_t key = letter ? 'x' : 0x7f;
        const auto start = Clock::now();
        master.write_all(std::span(&key, 1));
        // Bash echoes a letter as itself and a rubout as backspace, space, backspace.
        if (!read_until(master, seen, letter ? "x" : "\b", 5s)) {
          ++figures.missed;
          continue;
        }
        figures.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    } else {
      figures.missed = kKeys;
    }
    process->child->signal(SIGKILL);
    process->master->interrupt();
  }
  if (flood_master) {
    flooding = false;
    flood_child->signal(SIGKILL);
    flood_master->interrupt();
    if (flood_reader.joinable()) flood_reader.join();
  }
  return figures;
}

// 1,000 keys into the terminal TERMINAL, timed in the page from the key event to the row drawn
// again with its echo.
constexpr std::string_view kEchoRun = R"(
  const term = document.querySelector(TERMINAL);
  for (const canvas of term.querySelectorAll('.xterm-screen canvas')) {
    canvas.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext();
  }
  await new Promise((r) => setTimeout(r, 300));
  const rows = term.querySelector('.xterm-rows');
  const input = term.querySelector('textarea');
  input.focus();
  const count = () => (rows.textContent.match(/x/g) ?? []).length;
  const press = (key, keyCode) => input.dispatchEvent(new KeyboardEvent('keydown', {key, keyCode, code: key === 'x' ? 'KeyX' : key, bubbles: true, cancelable: true}));
  const base = count();
  const times = [];
  let missed = 0;
  for (let i = 0; i < KEYS; i++) {
    const letter = i % 2 === 0;
    const wanted = letter ? base + 1 : base;
    const start = performance.now();
    const shown = await new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (count() !== wanted) return;
        observer.disconnect();
        clearTimeout(timer);
        resolve(true);
      });
      const timer = setTimeout(() => { observer.disconnect(); resolve(count() === wanted); }, 5000);
      observer.observe(rows, {childList: true, subtree: true, characterData: true});
      press(letter ? 'x' : 'Backspace', letter ? 88 : 8);
    });
    if (shown) times.push(performance.now() - start);
    else missed++;
  }
  return {times, missed};)";

std::string echo_run(const std::string& terminal) {
  std::string body(kEchoRun);
  const auto put = [&](const std::string& name, const std::string& value) { body.replace(body.find(name), name.size(), value); };
  put("TERMINAL", Json(terminal).dump());
  put("KEYS", std::to_string(kKeys));
  return body;
}

Figures figures_of(const Json& result) {
  Figures figures;
  if (!result.is_object()) {
    figures.missed = kKeys;
    return figures;
  }
  for (const auto& ms : result["times"]) figures.ms.push_back(ms.get<double>());
  figures.missed = result["missed"].get<int>();
  return figures;
}

constexpr const char* kViewTerminal = "#view-terminais .terminais-work .xterm";

Figures view_echo(window_testing::ProgramWindow& window) { return figures_of(window.page(echo_run(kViewTerminal), 20min)); }

// The same keys into a bare emulator in a web view of the same kind, of the view's terminal size
// and font, that echoes them itself as the shell would: the least any terminal drawn in this web
// view takes from a key to its echo on screen, with no process and no program in between.
Figures bare_echo(const Json& box) {
  bench::BareTerminalPage page(BENCH_XTERM_DIR);
  const std::string setup = bench::BareTerminalPage::terminal_setup(box) +
                            "term.onData((data) => term.write(data === '\\x7f' ? '\\b \\b' : data));\n"
                            "term.focus();\n"
                            "return true;";
  if (page.run(setup, 1min) != true) return Figures{{}, kKeys};
  return figures_of(page.run(echo_run("#box .xterm"), 20min));
}

// The shown terminal's box and font, for a bare emulator of the same size.
Json view_box(window_testing::ProgramWindow& window) {
  return window.page(
      "const term = document.querySelector('#view-terminais .terminais-work .xterm');\n"
      "const rect = term.getBoundingClientRect();\n"
      "const style = getComputedStyle(term.querySelector('.xterm-rows'));\n"
      "return {width: rect.width, height: rect.height, font: style.fontFamily, size: parseFloat(style.fontSize)};");
}

std::uint32_t newest_session(window_testing::ProgramWindow& window) {
  const auto sessions = window.app().state<terminal::TerminalManager>()->list();
  return sessions.empty() ? 0 : sessions.back().id;
}

bool open_shell(window_testing::ProgramWindow& window, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  if (!window_testing::open_session_through_picker(window, folder) || !window_testing::focus_terminal(window)) return false;
  window.type("clear; echo PRONTO-$((6*7))", {"Return"});
  const auto screen = window_testing::wait_for_line(window, "PRONTO-42");
  return std::find(screen.begin(), screen.end(), "PRONTO-42") != screen.end();
}

}  // namespace

int main() {
  int status = 0;
  {
    auto& window = window_testing::program();
    const auto home = window.home();
    const Figures alone = pty_alone(home, false);
    const Figures alone_flood = pty_alone(home, true);

    // The flooding session first, then the one typed into, which the view shows.
    const auto flood_folder = home / "jorro";
    const auto typed_folder = home / "eco";
    if (!open_shell(window, flood_folder)) status = 1;
    const std::uint32_t flood_id = newest_session(window);
    if (!open_shell(window, typed_folder)) status = 1;
    const Figures idle = status == 0 ? view_echo(window) : Figures{{}, kKeys};
    const Figures bare = status == 0 ? bare_echo(view_box(window)) : Figures{{}, kKeys};
    auto& terminals = *window.app().state<terminal::TerminalManager>();
    terminals.write_input(flood_id, kFloodLine, false);
    const Figures flooded = status == 0 ? view_echo(window) : Figures{{}, kKeys};
    std::filesystem::create_directories(flood_folder);
    std::fclose(std::fopen((flood_folder / "stop").c_str(), "w"));

    std::printf("echo: %d keys each, a letter then a rubout; the machine may be loaded by other work\n", kKeys);
    print("pty alone, idle", alone);
    print("pty alone, beside a flood", alone_flood);
    print("through the view, idle", idle);
    print("through the view, another session flooding", flooded);
    print("bare emulator echoing in the page, idle", bare);
    std::printf("view over the bare emulator at p50, idle     %7.2f ms, at p99 %7.2f ms\n", idle.at(0.5) - bare.at(0.5),
                idle.at(0.99) - bare.at(0.99));
    const double added_idle = idle.at(0.99) - alone.at(0.99);
    const double added_flood = flooded.at(0.99) - alone_flood.at(0.99);
    std::printf("view adds at p99, idle                      %7.2f ms  (goal <= %.0f ms)%s\n", added_idle, kGoalIdleMs,
                added_idle <= kGoalIdleMs ? "" : "  MISSED");
    std::printf("view adds at p99, another session flooding  %7.2f ms  (goal <= %.0f ms)%s\n", added_flood, kGoalFloodMs,
                added_flood <= kGoalFloodMs ? "" : "  MISSED");
    if (alone.missed + alone_flood.missed + idle.missed + flooded.missed + bare.missed > 0) status = 1;
    window.app().exit(0);
    page_testing::spin_until([&] { return window.app().exited(); }, window_testing::kPatience);
    delete &window;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
