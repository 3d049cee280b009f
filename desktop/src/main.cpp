#include <cstdio>
#include <cstdlib>

#include "run.h"

int main() {
  const int code = quenda::run();
  // Worker threads may still be inside blocking calls; the process ends here without waiting for them.
  std::fflush(nullptr);
  std::_Exit(code);
}
