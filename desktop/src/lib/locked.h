// A value and the mutex that guards it, for state that several threads share through one
// reference.
#pragma once

#include <mutex>

namespace quenda {

template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

}  // namespace quenda
