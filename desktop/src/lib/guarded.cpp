/*
 * Starts detached threads whose escaping exceptions become panic lines, and ends the process when
 * a required thread cannot start.
 */
#include "lib/guarded.h"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "lib/log.h"

namespace quenda {

namespace {

std::string described(const std::source_location& at, std::string_view message) {
  return panic_description(at.file_name(), at.line(), at.column(), message);
}

}  // namespace

void log_panic(std::string_view description) noexcept {
  // Building the line allocates and may throw, which in a noexcept function would end the process.
  try {
    log_raw(panic_line(current_thread_name(), description));
  } catch (...) {
    // Nothing is left to tell about a failure to tell about a failure.
  }
}

void spawn_guarded_thread(std::string name, std::function<void()> body, std::source_location started_at) {
  std::thread([name = std::move(name), body = std::move(body), started_at] {
    // Done on the new thread, because the call names whichever thread makes it.
    if (!name.empty()) set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      log_panic(described(started_at, e.what()));
    } catch (...) {
      log_panic(described(started_at, "unknown exception"));
    }
  }).detach();
}

void spawn_required_thread(std::string name, std::function<void()> body, std::string_view failure,
                           std::source_location started_at) {
  try {
    spawn_guarded_thread(std::move(name), std::move(body), started_at);
  } catch (const std::system_error& e) {
    // The line carries the starting thread's name, as the new one never ran.
    log_panic(described(started_at, std::string(failure) + ": " + e.what()));
    // _Exit runs no destructors or atexit handlers, so other threads keep their statics until the
    // end.
    std::_Exit(101);
  }
}

}  // namespace quenda
