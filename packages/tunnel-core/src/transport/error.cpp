/*
 * Supplies the texts and the matching rules for the transport's failures. Codes made by
 * make_error_code() carry the single category object built here, which turns their number into a
 * fixed text. Callers holding a caught exception use is() to learn whether it stands for a given
 * code, directly or as a wrapped cause.
 */
#include "transport/error.h"

#include <boost/system/system_error.hpp>

namespace quenda::tunnel::transport {

namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quenda.transport"; }
  std::string message(int value) const override {
    // There is no default case: a value outside Errc leaves the switch and gets the generic text
    // below.
    switch (static_cast<Errc>(value)) {
      case Errc::closed:
        return "transport closed";
      case Errc::peer_certificate:
        return "peer did not present a valid Ed25519 certificate";
      case Errc::pairing_inactive:
        return "unregistered key refused: no pairing session is active";
      case Errc::pairing_full:
        return "unregistered key refused: too many pairing sessions";
      case Errc::pairing_expired:
        return "unregistered session expired before registration";
      case Errc::key_revoked:
        return "session closed: device key revoked";
      case Errc::stream_refused:
        return "stream refused by the peer";
      case Errc::no_candidate:
        return "no usable candidate";
    }
    return "unknown transport error";
  }
};

}  // namespace

const boost::system::error_category& transport_category() noexcept {
  // Error codes compare equal only when they share a category object, so every call has to return
  // this one instance.
  static const Category category;
  return category;
}

bool is(std::exception_ptr error, const error_code& wanted) {
  // Rethrowing a null exception_ptr is undefined, so null is answered first.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Error& failure) {
    // Matches either code: an Error with code A wrapping cause B is both A and B.
    return failure.is(wanted);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == wanted;
  } catch (...) {
    return false;
  }
}

}  // namespace quenda::tunnel::transport
