// A manual clock and a valid desktop, onion address and phone key for pairing tests.
#pragma once

#include <mutex>

#include "identity/identity.h"
#include "identity/onion_key.h"
#include "logx/timestamp.h"
#include "pairing/code.h"

namespace quenda::tunnel::testing {

// Supplies a clock that moves only when a test advances it, and fresh valid identities for
// payloads and requests. Reads and advances share a mutex, so code under test may read the time
// from another thread.
class ManualClock {
 public:
  explicit ManualClock(const char* start) : now_(*parse_timestamp(start)) {}
  std::chrono::system_clock::time_point operator()() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  template <typename Duration>
  void advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  // A clock function reading this one.
  std::function<std::chrono::system_clock::time_point()> function() {
    // The returned function keeps a pointer to this clock, so the clock must outlive whatever
    // holds the function.
    return [this] { return (*this)(); };
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

// Generates a new identity on each call; keep the result if the same id is needed twice.
inline pairing::Desktop test_desktop(const std::string& name = "pc") {
  auto identity =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  return {identity->id(), name, identity->public_key_text()};
}

inline std::string test_onion() { return identity::OnionKey::generate().address() + ":443"; }

inline std::string phone_key() {
  identity::Seed seed{};
  identity::os_random(seed);
  return identity::encode_public_key(identity::public_key_of(seed));
}

}  // namespace quenda::tunnel::testing
