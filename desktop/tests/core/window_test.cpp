// The main window in a real X server (1920 x 1080, no window manager): it opens at its splash size
// and the page's window_grow takes it to the working size.
#include <gtest/gtest.h>

#include "core/window.h"
#include "core_window_support.h"

namespace quenda {
namespace {

using testing::WindowHarness;
using namespace std::chrono_literals;

TEST(MainWindow, opens_hidden_then_splash_ready_shows_it_centred_and_it_grows_to_the_clamped_work_area) {
  testing::StderrToFile capture;
  WindowHarness h([](host::App&) {});
  h.wait_for_page();
  EXPECT_FALSE(h.main().is_visible()) << "the page shows the window once its splash is painted";
  EXPECT_FALSE(h.main().resizable());

  EXPECT_EQ(h.page("return await window.__QUENDA_HOST__.invoke('splash_ready')"), nullptr);
  EXPECT_TRUE(h.main().is_visible());
  // With no saved position the window opens where the configuration centres it on the screen.
  ASSERT_TRUE(WindowHarness::spin_until([&] { return h.main().frame().x == 740 && h.main().frame().y == 380; }, 10s))
      << h.main().frame().x << "," << h.main().frame().y << "\n" << capture.finish();
  const host::Rect opening = h.main().frame();
  EXPECT_EQ(opening.width, 440);
  EXPECT_EQ(opening.height, 320);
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

TEST(MainWindow, saved_position_opens_the_small_window_centred_where_the_grown_one_will_be) {
  testing::StderrToFile capture;
  WindowHarness h([](host::App&) {}, {}, [](const std::filesystem::path& home) {
    // Where the window was when the last run ended.
    testing::write_file(home / "config" / "br.com.halvert.quenda" / host::plugins::WindowStatePlugin::kFileName,
                        R"({"main": {"x": 300, "y": 100, "fullscreen": false}})");
  });
  h.wait_for_page();
  ASSERT_FALSE(h.main().is_visible());

  // The page sends splash_ready on its own too: several at once open the window once, at its place.
  EXPECT_EQ(h.page("const host = window.__QUENDA_HOST__;"
                   "await Promise.all(Array.from({length: 6}, () => host.invoke('splash_ready'))); return null"),
            nullptr);
  EXPECT_TRUE(h.main().is_visible());
  // The grown window will take 300,100 1380x880: the small one opens at that rectangle's centre.
  ASSERT_TRUE(WindowHarness::spin_until([&] { return h.main().frame().x == 770 && h.main().frame().y == 380; }, 10s))
      << h.main().frame().x << "," << h.main().frame().y << "\n" << capture.finish();
  EXPECT_EQ(h.main().frame().width, 440);

  EXPECT_EQ(h.page("return await window.__QUENDA_HOST__.invoke('window_grow')"), true);
  ASSERT_TRUE(WindowHarness::spin_until([&] { return h.main().frame().width == 1380; }, 10s));
  const host::Rect grown = h.main().frame();
  EXPECT_EQ(grown.x, 300);
  EXPECT_EQ(grown.y, 100);
  EXPECT_EQ(grown.height, 880);
  const std::string log = capture.finish();
  EXPECT_NE(log.find("[window] abertura em 770,380 440x320\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace quenda
