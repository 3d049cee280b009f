// The failures every transport reports. Each has one error code in the transport category with
// a fixed text; an Error may wrap the cause it was translated from (a QUIC close, a TLS alert)
// and callers recognise both through is().
#pragma once

#include <boost/system/error_code.hpp>
#include <exception>
#include <stdexcept>
#include <string>

namespace quenda::tunnel::transport {

using boost::system::error_code;

enum class Errc {
  closed = 1,        // "transport closed"
  peer_certificate,  // "peer did not present a valid Ed25519 certificate"
  pairing_inactive,  // "unregistered key refused: no pairing session is active"
  pairing_full,      // "unregistered key refused: too many pairing sessions"
  pairing_expired,   // "unregistered session expired before registration"
  key_revoked,       // "session closed: device key revoked"
  stream_refused,    // "stream refused by the peer"
  no_candidate,      // "no usable candidate"
};

const boost::system::error_category& transport_category() noexcept;

inline error_code make_error_code(Errc code) noexcept {
  return {static_cast<int>(code), transport_category()};
}

// A transport failure. Its code is a transport error, or an untranslated cause (a QUIC error of
// its own category); when it wraps a cause, what() is "<its text>: <the cause's text>".
class Error : public std::runtime_error {
 public:
  explicit Error(error_code code) : std::runtime_error(code.message()), code_(code) {}
  // An error whose text is `text` (an untranslated cause tells its own story).
  Error(error_code code, const std::string& text) : std::runtime_error(text), code_(code) {}
  Error(error_code code, error_code cause, const std::string& cause_text)
      : std::runtime_error(code.message() + ": " + cause_text), code_(code), cause_(cause) {}

  const error_code& code() const noexcept { return code_; }
  // The cause this error was translated from; empty when none.
  const error_code& cause() const noexcept { return cause_; }

  // Whether this error is `wanted` or wraps it.
  bool is(const error_code& wanted) const noexcept {
    return code_ == wanted || (cause_ && cause_ == wanted);
  }

 private:
  error_code code_;
  error_code cause_;
};

// Whether `error` is `wanted`, itself or wrapped: an Error, a system_error or an error code.
bool is(std::exception_ptr error, const error_code& wanted);
inline bool is(const error_code& error, const error_code& wanted) { return error == wanted; }

}  // namespace quenda::tunnel::transport

template <>
struct boost::system::is_error_code_enum<quenda::tunnel::transport::Errc> : std::true_type {};
