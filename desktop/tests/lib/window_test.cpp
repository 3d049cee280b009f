// The main window in a real X server (1920 x 1080, no window manager): it opens at its splash size
// and the page's window_grow takes it to the working size.
#include <gtest/gtest.h>

#include "core_window_support.h"
#include "lib/window.h"

namespace quenda {
namespace {

using testing::WindowHarness;
using namespace std::chrono_literals;

TEST(MainWindow, grows_from_the_splash_to_the_clamped_work_area) {
  testing::StderrToFile capture;
  WindowHarness h([](host::App&) {});
  h.wait_for_page();
  const host::Rect opening = h.main().frame();
  EXPECT_EQ(opening.width, 440);
  EXPECT_EQ(opening.height, 320);
  EXPECT_TRUE(h.main().is_visible());
  EXPECT_FALSE(h.main().resizable());

  EXPECT_EQ(h.page("return await window.__QUENDA_HOST__.invoke('splash_ready')"), nullptr);
  EXPECT_EQ(h.page("return await window.__QUENDA_HOST__.invoke('window_grow')"), true);
  // The size lands once the X server has confirmed it.
  ASSERT_TRUE(WindowHarness::spin_until([&] { return h.main().frame().width == 1380; }, 10s));
  const host::Rect grown = h.main().frame();
  EXPECT_EQ(grown.width, 1380);
  EXPECT_EQ(grown.height, 880);
  // Centred on the opening window, which the configuration centred on the screen.
  EXPECT_EQ(grown.x + grown.width / 2, opening.x + opening.width / 2);
  EXPECT_EQ(grown.y + grown.height / 2, opening.y + opening.height / 2);
  EXPECT_TRUE(h.main().resizable());
  int min_width = 0, min_height = 0;
  gtk_widget_get_size_request(GTK_WIDGET(h.main().gtk_window()), &min_width, &min_height);
  EXPECT_EQ(min_width, 1040);
  EXPECT_EQ(min_height, 680);
  EXPECT_TRUE(frontend_ready());

  // A second growth finds the window already grown and only settles it.
  EXPECT_EQ(h.page("return await window.__QUENDA_HOST__.invoke('window_grow')"), false);
  const std::string log = capture.finish();
  EXPECT_NE(log.find("[window] crescendo de " + describe_rect(FrameRect{double(opening.x), double(opening.y), 440, 320}) +
                     " para "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", area visivel 0,0 1920x1080\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[window] tamanho de trabalho "), std::string::npos) << log;
  EXPECT_NE(log.find(" quadros\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[window] a janela ja saiu do tamanho de abertura: "), std::string::npos) << log;
}

}  // namespace
}  // namespace quenda
