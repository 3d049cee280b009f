// The whole life of quenda-desktop: build the application and run its event loop.
#pragma once

#include <memory>

#include "host/app.h"

namespace quenda {

// The application with its plug-ins, schemes, command handler and setup step over the page store
// linked into the program; its windows open when it starts. Once per process: the context it is
// built from lives until the process ends. Ends the process with status 101 when the context or
// the application cannot be made; when another program already runs on the same data folder, asks
// it to show its window and ends with status 0 (1 when it could not be reached).
std::shared_ptr<host::App> build_application();

// The program's answer to run events: its orderly exit (exit.h), once.
void handle_run_event(host::App& app, host::RunEvent& event);

// Builds the application and runs it until the process ends. Returns the exit code.
int run();

}  // namespace quenda
