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

}  // namespace quenda::tunnel
