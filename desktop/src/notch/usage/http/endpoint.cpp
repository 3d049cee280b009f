/*
 * Builds the two usage URLs by joining a base to a fixed path. endpoint_base reads the variable
 * from the environment on each call and hands a non-empty value to accepted_endpoint_base, which
 * takes off the scheme, has host_of check the authority and, for http, requires a loopback host. A
 * refused value gives way to the default host, and a mutex guards the set of refusals already
 * logged.
 */
#include "notch/usage/http/endpoint.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "lib/log.h"
#include "notch/usage/text.h"

namespace quenda::notch {

namespace {

bool is_loopback_ipv4(std::string_view host) {
  unsigned parts = 0;
  std::string_view rest = host;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    unsigned value = 256;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    const bool whole = !piece.empty() && error == std::errc() && end == piece.data() + piece.size();
    if (!whole || piece.size() > 3 || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_port(std::string_view text) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && number <= 65535;
}

// The host of an authority "host[:port]", brackets kept around an IPv6 literal; none when it has
// no host or its port is not a port number.
std::optional<std::string_view> host_of(std::string_view authority) {
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Brackets are handled first because an IPv6 literal holds colons itself: "[::1]:8080" gives
  // host "[::1]" and port "8080". A bare "::1" is cut at its first colon and fails with an empty
  // host.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]" || (port && !is_port(*port))) return std::nullopt;
  return host;
}

// The base to use: the variable's when it is acceptable; a rejected value is logged once.
std::string endpoint_base(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  if (std::optional<std::string> accepted = accepted_endpoint_base(value)) return *accepted;
  static std::mutex mutex;
  static std::set<std::string> logged;
  std::lock_guard lock(mutex);
  // The key joins name and value, so a variable changed to another bad value is logged again.
  if (logged.insert(std::string(variable) + "=" + value).second) {
    log_line(std::string("[notch] ") + variable +
             " ignorada: o endereço precisa ser https, ou http para um endereço de loopback; usando " +
             std::string(fallback));
  }
  return std::string(fallback);
}

}  // namespace

std::optional<std::string> accepted_endpoint_base(std::string_view value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  // The copy serves only to match the scheme in any letter case. It has the same length as
  // `value`, so scheme_length also fits the original, whose case is kept.
  const std::string lower = ascii_lower(value);
  bool secure;
  std::size_t scheme_length;
  if (lower.starts_with("https://")) secure = true, scheme_length = 8;
  else if (lower.starts_with("http://")) secure = false, scheme_length = 7;
  else return std::nullopt;
  std::string_view rest = value.substr(scheme_length);
  // A "?" or "#" would swallow the path appended later, and "@" would move the real host behind
  // the part that host_of checks.
  if (rest.find_first_of("?#@\\") != std::string_view::npos) return std::nullopt;
  const std::size_t slash = rest.find('/');
  const std::optional<std::string_view> host = host_of(rest.substr(0, slash));
  if (!host) return std::nullopt;
  if (!secure && !is_loopback_ipv4(*host) && *host != "[::1]") return std::nullopt;
  std::string base(value);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string claude_usage_url() {
  return endpoint_base("QUENDA_CLAUDE_USAGE_ENDPOINT", "https://api.anthropic.com") + std::string(kClaudeUsagePath);
}

std::string codex_usage_url() {
  return endpoint_base("QUENDA_CODEX_USAGE_ENDPOINT", "https://chatgpt.com") + std::string(kCodexUsagePath);
}

}  // namespace quenda::notch
