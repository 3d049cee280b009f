// Failures that escape: an exception nobody caught, on any thread, is written to the log with the
// name of the thread it happened on. Guarded threads and calls, which tell their failures and go on,
// are lib/guarded.h's.
#pragma once

#include "lib/guarded.h"

namespace quenda {

// Makes an uncaught exception on a thread that has no guard of its own write a panic line before
// the previous terminate handler (the runtime's, which ends the process) takes over.
void install_panic_logger();

}  // namespace quenda
