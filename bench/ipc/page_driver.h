// Driving the page from the program's main thread: scripts run in the page with their answers
// awaited on a running main loop, so the host's own idle and I/O work goes on meanwhile.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace bench {

// Runs the main loop until `done` is set or `limit` passes; false on timeout.
bool loop_until(const bool& done, std::chrono::milliseconds limit);

// Runs an async function body in the page and answers its resolved value. Throws
// std::runtime_error with the page's error, or when the page takes longer than `limit`.
nlohmann::json run_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit);

// Waits until the page has loaded with the host's page-side script in it. Throws
// std::runtime_error when that takes longer than `limit`.
void wait_for_host_script(WebKitWebView* view, std::chrono::milliseconds limit);

}  // namespace bench
