/*
 * Answers what a key may do at three moments of a session: when its handshake ends, when it asks
 * for a stream, and at each periodic check while it is restricted. admit_key and admit_stream keep
 * no state and ask Gates afresh, so a registry change shows at the next question. RestrictedChecks
 * alone remembers something between calls, a fixed deadline and a run of misses. The verdicts are
 * plain values: the caller has to close, promote or wait.
 */
#include "transport/admission.h"

#include <algorithm>

namespace quenda::tunnel::transport {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds default_restricted_lifetime = 60s;
constexpr int default_max_restricted = 4;
constexpr std::chrono::nanoseconds default_gate_interval = 1s;
// Consecutive checks that found no pairing open before a restricted session is closed.
constexpr int gate_misses_allowed = 2;

std::chrono::nanoseconds or_default(std::chrono::nanoseconds value,
                                    std::chrono::nanoseconds fallback) {
  return value.count() > 0 ? value : fallback;
}

}  // namespace

AdmissionOptions AdmissionOptions::resolved() const {
  AdmissionOptions out;
  out.restricted_lifetime = or_default(restricted_lifetime, default_restricted_lifetime);
  out.max_restricted = max_restricted > 0 ? max_restricted : default_max_restricted;
  out.gate_interval = or_default(gate_interval, default_gate_interval);
  return out;
}

std::string Gates::registered_device(std::string_view key) const {
  return registry_ ? registry_->registered_key(key) : std::string();
}

bool Gates::revoked(std::string_view key) const { return registry_ && registry_->revoked_key(key); }

bool Gates::pairing_open() const { return gate_ && gate_->pairing_active(); }

KeyVerdict admit_key(const Gates& gates, std::string_view key) {
  KeyVerdict verdict;
  // Registration is asked first, so a registered device gets its full session even while a pairing
  // is open.
  if (std::string device = gates.registered_device(key); !device.empty()) {
    verdict.kind = KeyVerdict::Kind::registered;
    verdict.device_id = std::move(device);
  } else if (gates.pairing_open()) {
    verdict.kind = KeyVerdict::Kind::restricted;
  } else {
    // The revoked list only chooses the reason for a refusal, once no pairing is open.
    verdict.refusal = gates.revoked(key) ? Errc::key_revoked : Errc::pairing_inactive;
  }
  return verdict;
}

StreamVerdict admit_stream(const Gates& gates, std::string_view key, bool registered) {
  StreamVerdict verdict;
  std::string device = gates.registered_device(key);
  if (registered) {
    // The gate is not asked here: an open pairing does not keep a session whose device has left
    // the registry.
    if (device.empty()) {
      verdict.refusal = Errc::key_revoked;
    } else {
      verdict.kind = StreamVerdict::Kind::admitted;
    }
    return verdict;
  }
  if (!device.empty()) {
    verdict.kind = StreamVerdict::Kind::promote;
    verdict.device_id = std::move(device);
  } else if (gates.pairing_open()) {
    verdict.kind = StreamVerdict::Kind::admitted;
  } else {
    verdict.refusal = Errc::pairing_inactive;
  }
  return verdict;
}

std::chrono::nanoseconds RestrictedChecks::first_wait(
    std::chrono::steady_clock::time_point now) const {
  // A `now` past the deadline gives zero, not a negative wait.
  return std::max(std::chrono::nanoseconds(0), std::min(deadline_ - now, interval_));
}

RestrictedChecks::Step RestrictedChecks::check(const Gates& gates, std::string_view key,
                                               std::chrono::steady_clock::time_point now) {
  Step step;
  // This comes before the deadline test, so a key registered just as the lifetime runs out is
  // still promoted.
  if (std::string device = gates.registered_device(key); !device.empty()) {
    step.kind = Step::Kind::promote;
    step.device_id = std::move(device);
    return step;
  }
  auto left = deadline_ - now;
  if (left.count() <= 0) {
    step.kind = Step::Kind::close;
    step.error = Errc::pairing_expired;
    return step;
  }
  // One open check clears the run: closed, open, closed, closed counts 1, 0, 1, 2, and only the
  // last one closes the session.
  misses_ = gates.pairing_open() ? 0 : misses_ + 1;
  if (misses_ >= gate_misses_allowed) {
    step.kind = Step::Kind::close;
    step.error = Errc::pairing_inactive;
    return step;
  }
  // The last wait is cut to end at the deadline: with 300 ms left and a 1 s interval it is 300 ms.
  step.wait = std::min(std::chrono::nanoseconds(left), interval_);
  return step;
}

}  // namespace quenda::tunnel::transport
