// quenda-tunnel: the stdio service that quenda-desktop starts on demand.
#include <cstdlib>

#include "cmd/process.h"
#include "cmd/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quenda::tunnel::run(args, {}, quenda::tunnel::process_alive);
}
