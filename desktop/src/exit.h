// The program's orderly exit: on the first exit event, and only then, everything that would
// outlive the program or leave state behind is ended in a fixed order.
#pragma once

#include <atomic>

#include "host/app.h"

namespace quenda {

class ExitSequence {
 public:
  // Runs the sequence on the first exit request that no plug-in has kept from happening, or else
  // on the exit itself; every later event does nothing. Blocks the calling (main) thread for the
  // whole sequence, at most about 10.4 s plus 0.5 s per development browser. Never prevents the
  // exit.
  void handle(host::AppHandle& app, const host::RunEvent& event);

 private:
  std::atomic<bool> started_{false};
};

// In this order: the notch threads are told to end, every development browser stops (its profile
// kept), every terminal session ends (a shell still there after 400 ms is killed), the tunnel
// supervisor stops for good (quenda-tunnel gets 3 s to answer `shutdown` and 5 s to end before it
// is killed) and the keep-awake thread gets 2 s to confirm it let go of its inhibitors. A state
// that is not managed skips its step.
void run_exit_sequence(host::AppHandle& app);

}  // namespace quenda
