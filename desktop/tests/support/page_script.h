// Driving the page of a real web view from a test: spinning the main context until something
// holds, and running an async function body in the page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "host/glib_glue.h"

namespace page_testing {

// Spins the main context until `done` or the deadline; false on timeout.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct PageAnswer {
  bool done = false;
  nlohmann::json value;  // the resolved value, as JSON
  std::string error;     // why the script failed, when it did
};

// Starts `body` as an async function in the page. The answer is shared with the callback, which
// may still arrive after the caller gave up waiting.
inline std::shared_ptr<PageAnswer> start_in_page(WebKitWebView* view, const std::string& body) {
  const std::string script = "return await (async () => {" + body + "})();";
  auto answer = std::make_shared<PageAnswer>();
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PageAnswer>> holder(static_cast<std::shared_ptr<PageAnswer>*>(data));
        PageAnswer& out = **holder;
        host::glib::Error error;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out());
        if (value == nullptr) {
          out.error = error ? error.message() : "no result";
        } else {
          host::glib::String json(jsc_value_to_json(value, 0));
          out.value = json.get() ? nlohmann::json::parse(json.str(), nullptr, false) : nlohmann::json();
          g_object_unref(value);
        }
        out.done = true;
      },
      new std::shared_ptr<PageAnswer>(answer));
  return answer;
}

}  // namespace page_testing
