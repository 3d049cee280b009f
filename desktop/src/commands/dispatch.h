// The single entry of the page's commands into the program.
#pragma once

#include "host/ipc.h"

namespace quenda::commands {

// Handles one page call whose name is one of the program's commands, matched exactly. The call is
// answered before this returns (inline commands, on the calling thread) or from a task started on
// the application's runtime (the others). Returns false, without answering, for any other name;
// the host then tells the page that no such command exists.
bool invoke_dispatch(host::Invoke call);

}  // namespace quenda::commands
