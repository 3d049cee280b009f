// The single entry of the page's commands into the program.
#pragma once

#include <string>
#include <vector>

#include "host/ipc.h"

namespace quenda::commands {

// Handles one page call whose name is one of the program's commands, matched exactly. The call is
// answered before this returns (inline commands, on the calling thread), from a task started on
// the application's runtime, or, for commands that wait on outside programs, D-Bus or whole file
// trees, from a job on the runtime's blocking pool, so they never delay the quick ones. Returns
// false, without answering, for any other name; the host then tells the page that no such command
// exists.
bool invoke_dispatch(host::Invoke call);

// The commands the host takes over the page's return socket: those invoke_dispatch runs on
// whichever thread hands them over, and reads with large answers, which it moves to the runtime.
std::vector<std::string> road_commands();

}  // namespace quenda::commands
