// One stdio session: the hello handshake, then every request as its own task until shutdown, the
// end of input, a closed output, a signal or the parent's death.
#pragma once

#include <sys/types.h>

#include <functional>

#include "sidecar/cancel.h"
#include "sidecar/network.h"

namespace quenda::tunnel {

inline constexpr const char* program_version = "0.2.1";
inline constexpr const char* netlib_version = "1.102.0";

struct ServeOptions {
  Paths paths;
  int input = -1;   // the request stream
  int output = -1;  // the reply and event stream
  Logger* logger = nullptr;
  pid_t parent_pid = 0;
  std::function<bool(pid_t)> process_alive;
  std::chrono::milliseconds hello_timeout{0};  // 0 or less: 5 s
  std::chrono::milliseconds parent_check{0};   // 0 or less: every 2 s
  std::chrono::milliseconds drain_limit{0};    // 0 or less: 5 s for the replies still running
  std::chrono::milliseconds close_limit{0};    // 0 or less: 5 s more for closing the runtime
  // Ends the process with the code when the session's end outlasts its limits (it must not
  // return); unset: _exit.
  std::function<void(int code)> exit_process;
  std::string tor_executable;
  NetworkConfig network;
};

// Runs the session; returns the exit code: 0 after shutdown, end of input, a closed output, the
// end of `stop` (a signal) or the parent's death; 2 for missing options, a failed or missing
// handshake and a malformed request line. At most 256 requests wait or run at a time: beyond that
// nothing more is read until one is answered.
//
// When the end outlasts its limits (a request that never returns, a runtime that does not close,
// replies that cannot be written), the session logs the requests still running and ends the
// process through `exit_process` with the code it would have returned: it does not return then.
int serve(Cancellation& stop, ServeOptions options);

}  // namespace quenda::tunnel
