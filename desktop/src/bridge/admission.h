// The check every upgrade request to the bridge passes before it becomes a WebSocket: its path,
// its Origin, and its credential (the proxy secret with the edge's device identity, or a bearer
// token equal to the secret, or nothing in open-bridge mode).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "bridge/wiping_allocator.h"

namespace quenda::bridge {

// The head of an upgrade request. Its fields are cleared when freed: they carry secrets.
using UpgradeFields = boost::beast::http::basic_fields<WipingAllocator<char>>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body, UpgradeFields>;

struct BridgeConfig {
  // The bridge secret: 43 base64url characters, new at every start, never logged. Without one
  // neither the proxy header nor a bearer token can match.
  std::optional<std::string> proxy_secret;
  // --dev-open-bridge: connections without a credential are admitted, as "open".
  bool open_bridge = false;
};

// How one connection was admitted, filled by admit_bridge_request.
struct AdmissionRecord {
  std::optional<std::string> bearer_token;  // the text after "Bearer "; wiped once decided
  std::optional<std::string> device_id;     // X-Quenda-Device-Id of a "device" admission
  std::optional<std::string> device_key;    // X-Quenda-Device-Key of a "device" admission
  std::string_view kind = "open";           // "device", "token" or "open"
};

enum class Refusal {
  origin_or_path,  // "Origem ou caminho recusado."
  credential,      // "Credencial da ponte recusada."
  edge_identity,   // "Identidade da borda incompleta."
};

std::string_view refusal_text(Refusal refusal);
// The whole answer to a refused request: "HTTP/1.1 403 Forbidden\r\n\r\n" and the text.
std::string refusal_response(Refusal refusal);

// Whether the request is a WebSocket opening handshake the server can answer: GET over HTTP/1.1
// with Host, "Connection: upgrade", "Upgrade: websocket", a Sec-WebSocket-Key of at most 24
// characters and Sec-WebSocket-Version 13. Only such a request reaches admission.
bool is_websocket_handshake(const UpgradeRequest& request);
// The answer to one that is not: 426 with Sec-WebSocket-Version for another version, else 400.
std::string handshake_refusal(const UpgradeRequest& request);

// Decides the request in this order: the path ("/", "/pty" or below "/pty/"); the Origin, when
// there is one, in every mode; the credential. Header values with a byte other than tab or
// 0x20..0x7E count as missing (an Origin as "null"). None when admitted, with `record` filled.
std::optional<Refusal> admit_bridge_request(const UpgradeRequest& request, const BridgeConfig& config,
                                            AdmissionRecord& record);

// An Origin a browser writes for a page of this computer: "http" or "https", "://", the host
// "localhost", a dotted 127.x.y.z or "[::1]", an optional port, nothing or "/" after it.
bool is_loopback_origin(std::string_view origin);

// Whether two secrets are equal, in a time that depends on their lengths only.
bool same_secret(std::string_view given, std::string_view secret) noexcept;

// Overwrites the text's bytes, then empties it.
void wipe(std::string& text) noexcept;

}  // namespace quenda::bridge
