// The program's log: its standard error, one whole line per call, from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenda {

// Writes "[<local_timestamp>] <message>\n". The message is written unchanged, line feeds and all.
// A failed write is dropped: logging never fails the caller.
void log_line(std::string_view message) noexcept;

// Writes `text` exactly as given, for diagnostics that carry no time stamp ("[window] ...").
void log_raw(std::string_view text) noexcept;

// The current local time as "YYYY-MM-DD HH:MM:SS.mmm" (23 characters).
std::string local_timestamp();

// "[<local_timestamp>] panic na thread <thread_name>: <description>\n", to be written with one
// log_raw call.
std::string panic_line(std::string_view thread_name, std::string_view description);

// "panicked at <file>:<line>:<column>", followed by ":\n<message>" when there is a message.
std::string panic_description(std::string_view file, unsigned line, unsigned column,
                              std::optional<std::string_view> message);

// Names the calling thread. The kernel keeps only 15 bytes of a thread name, so the whole name is
// also kept here, where current_thread_name finds it.
void set_current_thread_name(std::string_view name);

// The calling thread's name: the one given to set_current_thread_name, else the kernel's name of
// the thread. A thread that was never named (its kernel name is the one inherited from the
// program or from a thread named with set_current_thread_name) is "main" when it is the
// program's main thread and "sem nome" otherwise.
std::string current_thread_name();

}  // namespace quenda
