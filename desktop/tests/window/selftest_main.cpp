// quenda-selftest, what `make selftest` runs: the program as quenda-desktop builds it, in a window
// on this desktop, on a throw-away home with the first run done and the person's own shell; the
// page's self-test drives it and ends it. Prints every step with its verdict and detail from
// selftest.json, and exits 0 only on "SELFTEST PASS". A run that has not ended after ten minutes is
// stopped, with the step it hung in.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "program_window.h"
#include "selftest_run.h"
#include "support/page_script.h"

namespace {

using namespace window_testing;
using namespace std::chrono_literals;

constexpr auto kRunBound = 10min;

// The person's login shell when the environment names none.
std::string own_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_shell != nullptr && *entry->pw_shell != '\0' ? entry->pw_shell : "/bin/sh";
}

void print_steps(const Json& steps) {
  if (!steps.is_array()) return;
  for (const Json& step : steps) {
    const bool ok = step.value("ok", false);
    const std::string duration = step.contains("ms") && step["ms"].is_number() ? " (" + step["ms"].dump() + " ms)" : "";
    std::printf("%-4s %s%s: %s\n", ok ? "ok" : "FAIL", step.value("name", "?").c_str(), duration.c_str(),
                step.value("detail", "").c_str());
  }
}

int report(const SelftestOutcome& run) {
  if (!run.ended) {
    const Json& progress = run.progress;
    std::printf("quenda-selftest: no verdict within 10 minutes; the run was in \"%s\" since %s\n",
                progress.is_object() ? progress.value("step", "?").c_str() : "?",
                progress.is_object() ? progress.value("stepStartedAt", "?").c_str() : "?");
    if (progress.is_object()) print_steps(progress["results"]);
    return 1;
  }
  if (!run.result.is_object()) {
    std::printf("quenda-selftest: the run ended without a readable selftest.json (title \"%s\")\n", run.title.c_str());
    return 1;
  }
  print_steps(run.result["results"]);
  std::printf("%s\n", run.title.c_str());
  return run.title == "SELFTEST PASS" && run.result.value("ok", false) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The harness reports what goes wrong on its way through GoogleTest's failure lines.
  testing::InitGoogleTest(&argc, argv);
  const std::string shell = own_shell();
  ProgramSetup setup;
  setup.environment = {{"SHELL", shell}, {"QUENDA_TUNNEL_BIN", QUENDA_TUNNEL_PROGRAM}};
  auto* window = new ProgramWindow(setup);
  std::printf("quenda-selftest: running the self-test with %s on %s\n", shell.c_str(), window->home().c_str());
  std::fflush(stdout);
  const int code = report(run_selftest(*window, kRunBound));
  // A run that did not end is ended the way the program ends; the home goes with the window.
  window->app().exit(0);
  page_testing::spin_until([&] { return window->app().exited(); }, kPatience);
  delete window;
  std::fflush(nullptr);
  std::_Exit(code);
}
