// The pairing sessions behind the codes: in memory only, each open until it expires, is
// consumed, collects ten wrong secrets or is cancelled; and the 4-digit approval code that the
// desktop and the phone both show.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

#include "identity/identity.h"
#include "pairing/code.h"

namespace quenda::tunnel::pairing {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::chrono::seconds longest_validity{600};
inline constexpr int failure_lock = 10;

// The fixed 19-byte domain label of the approval code. The phone app computes the same code
// with the same label, so it never changes.
inline constexpr std::string_view approval_label = "QUENDA2-APPROVAL-V1";
static_assert(approval_label.size() == 19);

// SHA-256 over the label, the pair id, one zero byte and the phone's 32 key bytes; the first four
// bytes big-endian, modulo 10000, as four digits.
std::string approval_code(std::string_view pair_id, const identity::PublicKey& phone_key);

struct SessionInfo {
  std::string pair_id;
  std::chrono::system_clock::time_point expires_at;
  Desktop desktop;
};

struct BegunSession {
  std::string pair_id;
  std::string code;  // the pairing code text
  std::chrono::system_clock::time_point expires_at;
};

class Sessions {
 public:
  // Unset clock and random source: the wall clock and the operating system's random source.
  explicit Sessions(Clock clock = {}, identity::RandomSource random = {});

  // Opens a session valid for `validity` (1 ns to 600 s) with a code for `payload` (its desktop,
  // onion and candidates). Unusable and repeated candidates are dropped, and the last ones too
  // while the code is too long for a QR code. Throws PairingError.
  BegunSession begin(std::chrono::nanoseconds validity, Payload payload);

  // Forgets a session whatever its state; "pair_unknown" when there is none.
  void cancel(std::string_view pair_id);

  // Checks the secret and leaves the session usable; consume also marks it used, atomically, so
  // two phones presenting the same secret get one success. Throw PairingError: pair_unknown,
  // pair_consumed, pair_expired, pair_secret_mismatch (also once locked).
  SessionInfo verify(std::string_view pair_id, std::string_view secret);
  SessionInfo consume(std::string_view pair_id, std::string_view secret);

  // Whether any session is open: not consumed, not expired and not locked.
  bool pairing_active();

 private:
  struct Session {
    identity::Bytes secret;
    std::chrono::system_clock::time_point expires_at;
    Desktop desktop;
    bool consumed = false;
    int failures = 0;
  };

  SessionInfo check_locked(std::string_view pair_id, std::string_view secret, bool consume);

  std::mutex mutex_;
  Clock clock_;
  identity::RandomSource random_;
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace quenda::tunnel::pairing
