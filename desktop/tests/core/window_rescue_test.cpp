// A page that never signals: the watchdog gives the window its frame back and grows it. The
// watchdog's delay is shortened here; the program waits 6 s.
#include <gtest/gtest.h>

#include "core/window.h"
#include "core_window_support.h"

namespace quenda {
namespace {

using testing::WindowHarness;
using namespace std::chrono_literals;

TEST(WindowRescue, silent_page_is_rescued_then_a_signalled_one_is_left_alone) {
  testing::StderrToFile capture;
  std::shared_ptr<host::AppHandle> handle;
  WindowHarness h([&handle](host::App& app) {
    handle = app.shared_from_this();
    // Starting without a system frame lets the decorated check further down prove that the rescue
    // put it back.
    gtk_window_set_decorated(app.window("main")->gtk_window(), FALSE);
  });
  ASSERT_TRUE(WindowHarness::spin_until([&] { return handle != nullptr; }));
  // A page that had already signalled would leave the first watchdog nothing to rescue.
  ASSERT_FALSE(frontend_ready());
  std::atomic<bool> rescued{false};
  // The callback tells that the watchdog is through, not that it rescued: the second one below
  // calls it too, with the page signalled.
  start_window_watchdog({handle, "main"}, 300ms, [&] { rescued = true; });
  ASSERT_TRUE(WindowHarness::spin_until([&] { return rescued.load(); }));
  // The size can land after the callback, so the width is waited for before the frame is checked.
  ASSERT_TRUE(WindowHarness::spin_until([&] { return h.main().frame().width == 1380; }, 10s));
  EXPECT_EQ(h.main().frame().width, 1380);
  EXPECT_EQ(h.main().frame().height, 880);
  EXPECT_TRUE(gtk_window_get_decorated(h.main().gtk_window()));
  EXPECT_TRUE(h.main().resizable());

  set_frontend_ready();
  std::atomic<bool> returned{false};
  start_window_watchdog({handle, "main"}, 50ms, [&] { returned = true; });
  ASSERT_TRUE(WindowHarness::spin_until([&] { return returned.load(); }));
  // Read only after the second watchdog has called back, so a wrong second rescue would be in the
  // text.
  const std::string log = capture.finish();
  const std::string line = "[window] o frontend nao sinalizou a abertura em ";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("resgatando a janela {grow: true, system_frame: true}\n", first), std::string::npos) << log;
  // Searching from one past the first match finds only a repeat of the line.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "the signalled page was rescued too:\n" << log;
}

}  // namespace
}  // namespace quenda
