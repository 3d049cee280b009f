// Code whose failures are told, not fatal: a call that nothing thrown may leave, and threads whose
// body ends alone when it throws, with a panic line naming the thread.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "lib/log.h"

namespace quenda {

// Runs `body` where nothing thrown may go further (a C library's callback, a pool job, a timer's
// handler, one pass of a loop): what it throws is logged as "<what> falhou: <why>".
template <class Body>
void guarded(std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& failure) {
    log_line(std::string(what) + " falhou: " + failure.what());
  } catch (...) {
    log_line(std::string(what) + " falhou");
  }
}

// Writes one panic line for the calling thread: its name ("main", or "sem nome" when it has none)
// and `description`.
void log_panic(std::string_view description) noexcept;

// Starts a detached thread named `name` (no name when empty) that runs `body`. An exception
// leaving `body` is written as a panic line with the thread's name and the place that started it,
// and ends that thread alone. Throws std::system_error when the thread cannot be started.
void spawn_guarded_thread(std::string name, std::function<void()> body,
                          std::source_location started_at = std::source_location::current());

// spawn_guarded_thread for a thread the program cannot run without: when it cannot be started, a
// panic line with `failure` ("failed to spawn thread") is written and the process ends.
void spawn_required_thread(std::string name, std::function<void()> body, std::string_view failure,
                           std::source_location started_at = std::source_location::current());

}  // namespace quenda
