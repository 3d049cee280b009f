/*
 * Turns asynchronous work in the page into blocking calls while the main loop keeps running.
 * run_in_page starts a script and lets loop_until wait for its flag, and wait_for_host_script
 * repeats such a script until the host's object is there.
 */
#include "page_driver.h"

#include <memory>
#include <stdexcept>

#include "support/page_script.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The flag has to be set by a callback running on this loop, since the calling thread is busy
// here.
bool loop_until(const bool& done, std::chrono::milliseconds limit) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto until = Clock::now() + limit;
  while (!done && Clock::now() < until) {
    // Wakes at least every 50 ms so the flag is seen even when nothing else happens.
    const guint tick = g_timeout_add(50, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    // The timer has normally removed itself by now; looking it up first avoids removing an id that
    // is gone.
    if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
  }
  g_main_loop_unref(loop);
  return done;
}

nlohmann::json run_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
  auto out = page_testing::start_in_page(view, body);
  if (!loop_until(out->done, limit)) throw std::runtime_error("the page did not answer within the time allowed");
  if (!out->error.empty()) throw std::runtime_error("the page failed: " + out->error);
  return out->value;
}

void wait_for_host_script(WebKitWebView* view, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (!webkit_web_view_is_loading(view)) {
      try {
        // The short limit keeps one stuck attempt from using up the whole wait.
        if (run_in_page(view, "return typeof window.__QUENDA_HOST__", 5s) == "object") return;
      } catch (const std::runtime_error&) {
        // Not loaded far enough to run scripts yet.
      }
    }
    if (Clock::now() > until) throw std::runtime_error("the page did not load with the host's script in time");
    bool never = false;
    loop_until(never, 50ms);
  }
}

}  // namespace bench
