// The whole life of quenda-desktop: build the application and run its event loop.
#pragma once

namespace quenda {

// Builds the application with its plug-ins, schemes, command handler and setup step, and runs it
// until the process ends. Returns the exit code.
int run();

}  // namespace quenda
