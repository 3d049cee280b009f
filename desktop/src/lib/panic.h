// Failures that escape: an exception nobody caught, on any thread, is written to the log with the
// name of the thread it happened on.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace quenda {

// Writes one panic line for the calling thread: its name ("main", or "sem nome" when it has none)
// and `description`.
void log_panic(std::string_view description) noexcept;

// Makes an uncaught exception on a thread that has no guard of its own write a panic line before
// the previous terminate handler (the runtime's, which ends the process) takes over.
void install_panic_logger();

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
