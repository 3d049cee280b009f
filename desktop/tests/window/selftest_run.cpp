/*
 * Opens the self-test address, spins until the application has exited or the bound has passed, and
 * then collects either the live page's progress or the result file on disk.
 */
#include "selftest_run.h"

#include <webkit2/webkit2.h>

#include "lib/read_file.h"
#include "support/page_script.h"

namespace window_testing {

namespace {

std::string title_of(ProgramWindow& window) {
  host::Window* main = window.app().window("main");
  const char* title = main != nullptr ? webkit_web_view_get_title(main->web_view()) : nullptr;
  return title != nullptr ? title : "";
}

}  // namespace

SelftestOutcome run_selftest(ProgramWindow& window, std::chrono::milliseconds bound) {
  SelftestOutcome outcome;
  if (!window.open(std::string(kSelftestAddress))) return outcome;
  outcome.ended = page_testing::spin_until(
      [&] {
        // Tested before the title is read, so the outcome keeps the last title seen before the
        // exit.
        if (window.app().exited()) return true;
        outcome.title = title_of(window);
        return false;
      },
      bound);
  if (!outcome.ended) {
    outcome.progress = window.page("return window.__QUENDA_SELFTEST_PROGRESS__ ?? null", kPatience);
    return outcome;
  }
  // The run writes its result into the log folder of the program's data folder.
  outcome.result_text = quenda::read_file(data_folder(window.home()) / "logs" / "selftest.json").value_or("");
  // Parsing without exceptions: an absent, empty or malformed file ends as a null result, while
  // the raw text is kept.
  outcome.result = Json::parse(outcome.result_text, nullptr, false);
  if (outcome.result.is_discarded()) outcome.result = nullptr;
  return outcome;
}

}  // namespace window_testing
