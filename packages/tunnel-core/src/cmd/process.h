// Questions about other processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace quenda::tunnel {

// Whether `pid` names a process (a zombie counts): its /proc entry exists and its status record
// parses. False for 0 and below.
bool process_alive(pid_t pid);

// Runs `executable --version` and returns the first line it printed when it begins "Tor version ".
// nullopt when the path is not absolute, not a regular file, the program cannot run or fails,
// `limit` passes (the program is then killed) or the banner is another.
std::optional<std::string> tor_version(const std::string& executable,
                                       std::chrono::milliseconds limit);

}  // namespace quenda::tunnel
