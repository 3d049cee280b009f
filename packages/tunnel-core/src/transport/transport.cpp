/*
 * Ends a stream's sending side for Beast and clears the caller's error.
 */
#include "transport/transport.h"

namespace quenda::tunnel::transport {

void teardown(boost::beast::role_type, Stream& stream, error_code& error) {
  stream.shutdown_send();
  error = {};
}

}  // namespace quenda::tunnel::transport
