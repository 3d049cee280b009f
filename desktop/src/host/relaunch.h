// Starting the program again once it has ended. `App::restart` asks for it; the program's entry,
// after its main loop and after letting go of what it holds (its data folder), starts the copy.
// One program per process, so the request is the process's own.
#pragma once

namespace host {

void request_relaunch();
// An exit that a plug-in prevented: the program goes on and nothing is started.
void cancel_relaunch();
bool relaunch_requested();

// Starts a new copy of the program: the AppImage when it runs from one (an update replaces the
// image, not the mount it runs from), else its own executable. False, and a line in the log, when
// it could not be started.
bool relaunch();

}  // namespace host
