// The phone edge: the HTTP/1.1 server that paired and pairing phones talk to. It has no socket of
// its own: it serves every stream of every session the transports admit, so each request is
// already bound to a phone's authenticated key. It serves the phone page, answers a health
// probe, pairs phones that scanned a pairing code and passes a paired phone's WebSocket to the
// desktop's loopback bridge under the edge's own identity headers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include "sidecar/components.h"

namespace quenda::tunnel::edge {

using namespace std::chrono_literals;

// A configuration the edge cannot run with; what() says which part is wrong.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The waits of the edge. Tests shorten them; the tunnel service runs the defaults.
struct Timing {
  std::chrono::milliseconds header = 10s;             // to read a request's header
  std::chrono::milliseconds idle = 65s;               // between requests of one stream
  std::chrono::milliseconds approval = 60s;           // for the desktop's decision on a pairing
  std::chrono::milliseconds pair_failure_grace = 1s;  // before a failed pairing's session closes
  std::chrono::milliseconds revoke_grace = 500ms;     // for a revoked device's sockets to end
  std::chrono::milliseconds bridge_connect = 5s;
  std::chrono::milliseconds rate_window = 60s;  // of the pairing rate limit
  // The clock of the rate limit; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> rate_clock;
};

// The content-security policy of every response but the phone page's own HTML, which gets the
// same policy with its style elements' fresh nonce in place of 'unsafe-inline'.
extern const char* const default_policy;

// The text the phone page carries in its style elements' nonce attribute; the edge puts a fresh
// nonce there on every HTML response.
inline constexpr std::string_view style_nonce_placeholder = "__QUENDA_STYLE_NONCE__";

// Builds the edge; ConfigError "resolve static directory: ...", "static directory is required",
// "bridge URL must be HTTP on loopback", "edge dependencies are required", "desktop identity is
// required" or "desktop public key: ...".
std::unique_ptr<Edge> make_edge(EdgeConfig config, Timing timing = {});

}  // namespace quenda::tunnel::edge
