// Which phone may come in and with what rights, the same on every transport: a key of a
// registered device gets a registered session; an unknown key gets a restricted one only while a
// pairing session is open, up to a limit per listener, until it is promoted once its key is
// registered; a restricted session is checked every interval and ends with its lifetime or
// after two checks in a row that found no pairing open. The transports carry these verdicts
// out their own way (the direct one with close codes and reasons, the onion one by dropping the
// connection).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "transport/transport.h"

namespace quenda::tunnel::transport {

// Every field: zero or less selects the default.
struct AdmissionOptions {
  std::chrono::nanoseconds restricted_lifetime{};  // lifetime of a restricted session: 60 s
  int max_restricted = 0;                          // restricted sessions at once: 4
  std::chrono::nanoseconds gate_interval{};        // period of the pairing check: 1 s

  // The same options with every default filled in.
  AdmissionOptions resolved() const;
};

// The two questions a transport asks device trust about a key. Either side may be absent: no
// registry registers nobody, no gate is never open.
class Gates {
 public:
  Gates(std::shared_ptr<identity::KeyRegistry> registry, std::shared_ptr<PairingGate> gate)
      : registry_(std::move(registry)), gate_(std::move(gate)) {}

  // The device id of the key, "" when no unrevoked device has it.
  std::string registered_device(std::string_view key) const;
  bool revoked(std::string_view key) const;
  bool pairing_open() const;
  identity::KeyRegistry* registry() const { return registry_.get(); }

 private:
  std::shared_ptr<identity::KeyRegistry> registry_;
  std::shared_ptr<PairingGate> gate_;
};

// What a finished handshake of `key` may become.
struct KeyVerdict {
  enum class Kind { registered, restricted, refused };
  Kind kind = Kind::refused;
  std::string device_id;       // registered: the device
  Errc refusal = Errc::closed;  // refused: key_revoked or pairing_inactive
};
KeyVerdict admit_key(const Gates& gates, std::string_view key);

// What a session asking for a stream may do.
struct StreamVerdict {
  enum class Kind { admitted, promote, refused };
  Kind kind = Kind::refused;
  std::string device_id;       // promote: the device it now belongs to
  Errc refusal = Errc::closed;  // refused: pairing_inactive or key_revoked
};
// `registered` is the session's own state. A restricted session is promoted once its key is
// registered and admitted while a pairing is open; a registered one while the registry still
// lists its key.
StreamVerdict admit_stream(const Gates& gates, std::string_view key, bool registered);

// The pairing checks of one restricted session: when the next check is due and what it finds.
class RestrictedChecks {
 public:
  RestrictedChecks() = default;
  RestrictedChecks(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds lifetime,
                   std::chrono::nanoseconds interval)
      : deadline_(now + lifetime), interval_(interval) {}

  // The wait before the first check: the shorter of the lifetime and the interval.
  std::chrono::nanoseconds first_wait(std::chrono::steady_clock::time_point now) const;

  struct Step {
    enum class Kind { promote, close, wait };
    Kind kind = Kind::wait;
    std::string device_id;                // promote
    Errc error = Errc::closed;            // close: pairing_expired or pairing_inactive
    std::chrono::nanoseconds wait{};      // wait: until the next check
  };
  // One check at `now` of the session of `key`.
  Step check(const Gates& gates, std::string_view key, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::nanoseconds interval_{};
  int misses_ = 0;  // consecutive checks that found no pairing open
};

}  // namespace quenda::tunnel::transport
