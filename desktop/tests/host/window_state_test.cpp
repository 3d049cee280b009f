// The window-state plug-in over recorded files it cannot read, in a real window: a bad entry once
// threw out of start-up at every launch. The program starts, keeps what reads, ignores the rest
// and says so in the log.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/context.h"
#include "host/app.h"
#include "host/plugins/plugins.h"
#include "support/page_script.h"
#include "support/stderr_to_file.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using State = host::plugins::WindowStatePlugin::State;
using quenda::testing::StderrToFile;

std::filesystem::path state_file(const quenda::testing::TempHome& home) {
  // This has to be the path where the plug-in looks for its file; otherwise the records written
  // here would go unread.
  return home.path() / "config" / "br.com.halvert.quenda" / host::plugins::WindowStatePlugin::kFileName;
}

void record(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
}

bool same(const std::optional<State>& a, const std::optional<State>& b) {
  // With a side missing, both must be: two absent states are equal, an absent and a present one
  // are not.
  if (!a || !b) return a.has_value() == b.has_value();
  return a->x == b->x && a->y == b->y && a->fullscreen == b->fullscreen;
}

TEST(WindowState, bad_recorded_entries_are_ignored_and_logged_and_the_program_starts) {
  quenda::testing::TempHome home;
  const std::filesystem::path file = state_file(home);
  // Written before the program starts, since the plug-in reads it when a window is created. Here x
  // is text instead of a number.
  record(file, R"({"main": {"x": "1"}})");

  auto context = quenda::appconfig::generated_context();
  host::Builder builder;
  builder.plugin(host::plugins::make_app())
      .plugin(std::make_unique<host::plugins::WindowStatePlugin>(std::vector<std::string>{}));
  std::shared_ptr<host::App> app = builder.build(context.config);
  // Catches what goes to stderr until finish gives it back, so it has to be in place before start
  // is called.
  StderrToFile startup;
  ASSERT_NO_THROW(app->start({}));
  const std::string started = startup.finish();
  EXPECT_NE(started.find("estado da janela main em " + file.string() + " ignorado: x nao e um numero de pixels"),
            std::string::npos)
      << started;
  host::Window* main = app->window("main");
  ASSERT_NE(main, nullptr);
  // The page of the window that started loads and its calls are answered: the program runs.
  auto page = [&](const std::string& body) {
    auto out = page_testing::start_in_page(main->web_view(), body);
    // The page's answer arrives through the main loop, so the wait has to keep that loop running;
    // after 60 seconds without one the check fails.
    EXPECT_TRUE(page_testing::spin_until([&] { return out->done; }, 60s)) << body;
    return out->value;
  };
  ASSERT_TRUE(page_testing::spin_until(
      [&] {
        // The loading check comes first, so no script is sent to a page still loading. Where the
        // object is missing, typeof gives "undefined" rather than an error, and the wait tries
        // again.
        return !webkit_web_view_is_loading(main->web_view()) && page("return typeof window.__QUENDA_HOST__") == "object";
      },
      60s));
  EXPECT_EQ(page("return await __QUENDA_HOST__.invoke('plugin:app|name')"), "Quenda");

  struct Case {
    std::string text;                  // the recorded file; empty: a folder in its place
    std::optional<State> main, other;  // what is kept of the two windows
    std::string logged;                // the log line's reason
  };
  // One bad field drops its window's whole entry and leaves the other's. In the third case main is
  // lost for its y, while other is kept as {5, 0, true}, its missing y read as 0. There 1e12 is a
  // number, but not one accepted as pixels.
  const std::vector<Case> cases = {
      {R"({"main": {"x": "1"}})", std::nullopt, std::nullopt, "estado da janela main em " + file.string() + " ignorado: x nao e um numero de pixels"},
      {R"({"main": {"x": 10, "y": 20}, "other": {"fullscreen": "yes"}})", State{10, 20, false}, std::nullopt,
       "estado da janela other em " + file.string() + " ignorado: fullscreen nao e verdadeiro nem falso"},
      {R"({"main": {"y": 1e12}, "other": {"x": 5, "fullscreen": true}})", std::nullopt, State{5, 0, true},
       "estado da janela main em " + file.string() + " ignorado: y nao e um numero de pixels"},
      {R"({"main": [1, 2], "other": null})", std::nullopt, std::nullopt, "ignorado: nao e um objeto"},
      {R"(["main"])", std::nullopt, std::nullopt, "estado das janelas em " + file.string() + " ignorado: nao e um objeto JSON"},
      {R"({"main": {"x": 1)", std::nullopt, std::nullopt, "ignorado: nao e um objeto JSON"},
      {"", std::nullopt, std::nullopt, "estado das janelas em " + file.string() + " ignorado: e uma pasta"},
  };
  for (const Case& c : cases) {
    // What the last case left goes first, since a folder cannot be made where a file stands.
    std::filesystem::remove_all(file);
    if (c.text.empty()) std::filesystem::create_directories(file);
    else record(file, c.text);
    // A new plug-in for each case, so that no state kept from an earlier one can pass for this
    // one's.
    host::plugins::WindowStatePlugin plugin({});
    StderrToFile log;
    ASSERT_NO_THROW(plugin.on_window_created(*app, *main)) << c.text;
    const std::string written = log.finish();
    EXPECT_NE(written.find(c.logged), std::string::npos) << c.text << "\n" << written;
    EXPECT_TRUE(same(plugin.recorded("main"), c.main)) << c.text;
    // The call above was made for main alone, yet the entry of other has to be read as well.
    EXPECT_TRUE(same(plugin.recorded("other"), c.other)) << c.text;
  }
}

}  // namespace
