// The real application under its own X server for the window tests: the embedded page, the
// window-state and dialog plug-ins, the program's command dispatcher, and a setup hook of the
// test's choosing. The test drives the page by running scripts in it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/context.h"
#include "commands/dispatch.h"
#include "host/app.h"
#include "host/glib_glue.h"
#include "host/plugins/plugins.h"
#include "support/page_script.h"
#include "support/stderr_to_file.h"
#include "support/temp_home.h"

namespace quenda::testing {

using namespace std::chrono_literals;

struct WindowHarness {
  TempHome home;
  std::optional<appconfig::ApplicationContext> context;
  std::shared_ptr<host::App> app;

  // `prepare` may put files into the fresh home before the application is built.
  explicit WindowHarness(host::SetupHook setup, host::RunEventHandler on_run_event = {},
                         const std::function<void(const std::filesystem::path& home)>& prepare = {}) {
    if (prepare) prepare(home.path());
    context.emplace(appconfig::generated_context());
    // The page stays on its splash: the tests send splash_ready and window_grow themselves.
    for (auto& window : context->config.windows) window.url += "?boot=splash";
    host::Builder builder;
    builder.plugin(host::plugins::make_app())
        .plugin(host::plugins::make_event())
        .plugin(host::plugins::make_window())
        .plugin(host::plugins::make_dialog())
        .plugin(std::make_unique<host::plugins::WindowStatePlugin>(std::vector<std::string>{"main"}))
        .invoke_handler(commands::invoke_dispatch)
        .setup(std::move(setup));
    app = builder.build(context->config);
    app->start(std::move(on_run_event));
  }

  host::Window& main() { return *app->window("main"); }

  static bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
    return page_testing::spin_until(done, deadline);
  }

  static void spin_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    spin_until([&] { return std::chrono::steady_clock::now() > until; }, span + 1s);
  }

  // Runs an async function body in the page and answers its resolved value as JSON.
  nlohmann::json page(const std::string& body) {
    auto out = page_testing::start_in_page(main().web_view(), body);
    EXPECT_TRUE(spin_until([&] { return out->done; })) << "page script did not finish: " << body;
    EXPECT_EQ(out->error, "") << body;
    return out->value;
  }

  void wait_for_page() {
    ASSERT_TRUE(spin_until([&] {
      return !webkit_web_view_is_loading(main().web_view()) &&
             page("return typeof window.__QUENDA_HOST__") == "object";
    }));
  }
};

}  // namespace quenda::testing
