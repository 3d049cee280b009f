// The page's self-test in a program of this harness: the page opened on the self-test switch, the
// run followed until it ends the program by itself, and what it left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "program_window.h"

namespace window_testing {

struct SelftestOutcome {
  // The program ended itself within the bound.
  bool ended = false;
  // The page's title when the program ended: "SELFTEST PASS" or "SELFTEST FAIL".
  std::string title;
  // When it did not end: __QUENDA_SELFTEST_PROGRESS__ as the page last had it, the step it was in
  // and the steps it had recorded.
  Json progress;
  // selftest.json as the run wrote it; null when it wrote none or not JSON.
  Json result;
  std::string result_text;
};

// The address `make selftest` and the tests open.
inline constexpr std::string_view kSelftestAddress = "index.html?quenda_selftest=1";

SelftestOutcome run_selftest(ProgramWindow& window, std::chrono::milliseconds bound);

}  // namespace window_testing
