// The command line of quenda-tunnel: serve-stdio, doctor and version.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "sidecar/network.h"

namespace quenda::tunnel {

struct Streams {
  int input = 0;
  int output = 1;
  int error = 2;
};

// Dispatches on the command word (the first of `args`, which excludes the program name) and
// returns the exit code.
int run(const std::vector<std::string>& args, Streams streams,
        const std::function<bool(pid_t)>& alive);

int run_serve(const std::vector<std::string>& args, Streams streams,
              const std::function<bool(pid_t)>& alive, NetworkConfig network = {});

int run_doctor(const std::vector<std::string>& args, Streams streams);

}  // namespace quenda::tunnel
