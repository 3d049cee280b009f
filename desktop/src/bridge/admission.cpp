/*
 * Judges an HTTP request before it may become a bridge WebSocket. is_websocket_handshake() looks
 * at its form and admit_bridge_request() at its path, Origin and credential; each kind of failure
 * has its own ready-made HTTP answer. The connection calls them in that order, then wipes the
 * bearer token that admission left in the record. Header values are read as views into the
 * request, so whatever must outlast it is copied into the record.
 */
#include "bridge/admission.h"

#include <string.h>

#include <algorithm>

#include <boost/beast/http/rfc7230.hpp>

namespace quenda::bridge {

namespace {

namespace http = boost::beast::http;

// An empty value passes, so a header sent without a value counts as present.
bool counts_as_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string_view view(boost::beast::string_view value) { return {value.data(), value.size()}; }

// The value of the header, when it is there and holds only allowed bytes.
template <class Name>
std::optional<std::string_view> header_text(const UpgradeRequest& request, Name name) {
  auto it = request.find(name);
  // If a header is repeated, find() gives the first one, and that one decides.
  if (it == request.end()) return std::nullopt;
  const std::string_view value = view(it->value());
  if (!counts_as_text(value)) return std::nullopt;
  return value;
}

// A decimal number of at most `digits` digits without a leading zero (but "0" itself), at most
// `largest`.
bool canonical_number(std::string_view text, std::size_t digits, unsigned largest) {
  // The digit limit also keeps the sum from overflowing: five digits reach 99999 at most.
  if (text.empty() || text.size() > digits) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= largest;
}

// 127.x.y.z as a browser writes it: four decimal parts, no leading zeros.
bool is_loopback_dotted(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = host.find('.');
    // The last part takes all that remains, so "127.0.0.1.5" fails on the "." in "1.5", and
    // "127.1" fails for want of a second dot.
    const std::string_view number = part < 3 ? host.substr(0, dot) : host;
    if ((part < 3 && dot == std::string_view::npos) || !canonical_number(number, 3, 255)) return false;
    if (part == 0 && number != "127") return false;
    if (part < 3) host.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::origin_or_path: return "Origem ou caminho recusado.";
    case Refusal::credential: return "Credencial da ponte recusada.";
    case Refusal::edge_identity: return "Identidade da borda incompleta.";
  }
  return {};
}

// The answer has no Content-Length, so the client knows the text is complete only when the
// connection closes.
std::string refusal_response(Refusal refusal) {
  return std::string("HTTP/1.1 403 Forbidden\r\n\r\n").append(refusal_text(refusal));
}

bool is_websocket_handshake(const UpgradeRequest& request) {
  if (request.version() != 11 || request.method() != http::verb::get) return false;
  if (request.find(http::field::host) == request.end()) return false;
  auto connection = request.find(http::field::connection);
  // The token list is searched without regard to case, so "keep-alive, Upgrade" passes.
  if (connection == request.end() || !http::token_list{connection->value()}.exists("upgrade")) return false;
  auto upgrade = request.find(http::field::upgrade);
  if (upgrade == request.end() || !http::token_list{upgrade->value()}.exists("websocket")) return false;
  auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end() || key->value().empty() || key->value().size() > 24) return false;
  auto version = request.find(http::field::sec_websocket_version);
  return version != request.end() && version->value() == "13";
}

std::string handshake_refusal(const UpgradeRequest& request) {
  auto version = request.find(http::field::sec_websocket_version);
  // Another version gets 426 even if the request has further faults; a missing version header
  // falls through to 400.
  if (version != request.end() && version->value() != "13") {
    return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }
  return "HTTP/1.1 400 Bad Request\r\n\r\n";
}

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  // An IPv6 host has colons of its own, so it is cut at the bracket: "[::1]:8080" leaves the host
  // "[::1]" and the rest ":8080".
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  // The rest must be empty or a port from 1 to 65535. Zero is tested here because
  // canonical_number() accepts "0", and a bare ":" is refused.
  if (!rest.empty() && (rest[0] != ':' || rest.size() < 2 || rest[1] == '0' || !canonical_number(rest.substr(1), 5, 65535))) {
    return false;
  }
  return host == "localhost" || host == "[::1]" || is_loopback_dotted(host);
}

bool same_secret(std::string_view given, std::string_view secret) noexcept {
  // Keeps texts of different length unequal even where the padding zeros below match, such as "ab"
  // and "ab" followed by a zero byte.
  std::size_t lengths = given.size() ^ secret.size();
  unsigned char bytes = 0;
  const std::size_t longer = std::max(given.size(), secret.size());
  for (std::size_t i = 0; i < longer; ++i) {
    const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    const auto b = static_cast<unsigned char>(i < secret.size() ? secret[i] : 0);
    bytes |= a ^ b;
    // Keeps the compiler from ending the loop at the first difference.
    __asm__ __volatile__("" : "+r"(bytes));
  }
  return (lengths | bytes) == 0;
}

// explicit_bzero is not optimised away as a plain memset before a clear could be. It must come
// before clear(), which sets the size to zero.
void wipe(std::string& text) noexcept {
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// An empty result means admitted. The record may already hold the bearer token when a refusal is
// returned, so the caller has to wipe it in both cases.
std::optional<Refusal> admit_bridge_request(const UpgradeRequest& request, const BridgeConfig& config,
                                            AdmissionRecord& record) {
  std::optional<std::string_view> origin;
  if (auto it = request.find(http::field::origin); it != request.end()) {
    // A malformed Origin becomes "null", which is no loopback origin and is refused. Treating it
    // as missing would let it through, because a request without an Origin passes this check.
    origin = counts_as_text(view(it->value())) ? view(it->value()) : std::string_view("null");
  }

  const std::string_view target = view(request.target());
  // Drops the query: "/pty/3?x=1" is judged as "/pty/3". Without a "?" the whole target is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/" && path != "/pty" && !path.starts_with("/pty/")) return Refusal::origin_or_path;

  // Open-bridge mode admits without a credential, never from another site's page.
  if (origin && !is_loopback_origin(*origin)) return Refusal::origin_or_path;

  if (auto authorization = header_text(request, http::field::authorization);
      authorization && authorization->starts_with("Bearer ")) {
    record.bearer_token = std::string(authorization->substr(7));
  }
  const auto proxy_secret = header_text(request, "X-Quenda-Proxy-Secret");

  // Both comparisons are made before either decides.
  const bool proxy_match = proxy_secret && config.proxy_secret && same_secret(*proxy_secret, *config.proxy_secret);
  const bool token_match =
      record.bearer_token && config.proxy_secret && same_secret(*record.bearer_token, *config.proxy_secret);

  // The proxy secret takes precedence: once it matches, a missing device header refuses the
  // request, even with a matching token or in open-bridge mode.
  if (proxy_match) {
    const auto device_id = header_text(request, "X-Quenda-Device-Id");
    const auto device_key = header_text(request, "X-Quenda-Device-Key");
    if (!device_id || !device_key) return Refusal::edge_identity;
    record.device_id = std::string(*device_id);
    record.device_key = std::string(*device_key);
    record.kind = "device";
    return std::nullopt;
  }
  if (token_match) {
    record.kind = "token";
    return std::nullopt;
  }
  // The record keeps its default kind "open". A credential that matched nothing is no obstacle in
  // this mode.
  if (config.open_bridge) return std::nullopt;
  return Refusal::credential;
}

}  // namespace quenda::bridge
