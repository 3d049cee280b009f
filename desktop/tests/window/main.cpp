// The tests' own entry: after the tests ran, the program leaves as quenda-desktop does, through
// the application's exit (its terminals end, its threads are told to stop) and without waiting
// for worker threads that may still be inside blocking calls.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "program_window.h"
#include "support/page_script.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  if (window_testing::ProgramWindow* window = window_testing::program_if_made()) {
    window->app().exit(0);
    page_testing::spin_until([&] { return window->app().exited(); }, window_testing::kPatience);
    delete window;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}
