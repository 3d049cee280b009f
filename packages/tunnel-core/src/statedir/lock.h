// The single-instance lock of the state folder.
//
// The lock is the kernel's: an exclusive flock(2) on the `pid` file, held for the life of the
// owner. The file's content ({"pid", "nonce"}) only tells who holds it. A `pid` file left behind
// by any process that no longer holds the lock (it died, or the machine rebooted and its number
// now names an unrelated process) is simply taken over.
#pragma once

#include <sys/types.h>

#include <string>

#include "logx/fd.h"
#include "statedir/statedir.h"

namespace quenda::tunnel {

// The lock is held by another live process.
class StateOwned : public StateError {
 public:
  using StateError::StateError;
};

class StateLock {
 public:
  // Takes the lock for process `own_pid`. Throws StateOwned "tunnel state is already owned by a
  // live process: pid N", or StateError: "a valid pid inside the state folder is required",
  // "state lock changed during acquisition", "create state lock: <cause>", ...
  static StateLock acquire(pid_t own_pid, const Paths& paths);

  StateLock() = default;
  StateLock(StateLock&&) noexcept = default;
  StateLock& operator=(StateLock&& other) noexcept;
  ~StateLock() { release_quietly(); }

  // Deletes the lock file when it still carries this owner's nonce, then lets go of the kernel
  // lock. A second call does nothing. Throws StateError "release state lock: <cause>".
  void release();

  bool held() const noexcept { return static_cast<bool>(file_); }
  const std::string& nonce() const noexcept { return nonce_; }

 private:
  void release_quietly() noexcept;

  std::string path_;
  std::string nonce_;
  UniqueFd file_;
};

}  // namespace quenda::tunnel
