// HTTP GET through the system's curl program, for the usage endpoints: the request's header
// fields travel on curl's standard input, never on its command line, and curl reads no
// configuration file. Also the failure value that both usage readers share.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::notch {

// Why a request or a usage reading gave no figures.
struct UsageFailure {
  enum class Kind {
    NeedsAuth,         // no usable login, a 401 or 403 answer, or a credential that cannot be sent
    SignedOutByOwner,  // the credentials hold no access token
    AccessDenied,      // the credentials file may not be read
    TokenExpired,      // the stored access token has expired
    RateLimited,       // a 429 answer, or in back-off with nothing local; no request before `until_ms`
    HttpStatus,        // an answer the reader does not accept, or a 2xx body that is not JSON
    NothingMetered,    // a valid answer without any limit window
    Timeout,           // curl gave up at its time limit
    CurlMissing,       // no curl program
    Network,           // curl could not start or failed; `message` says why
  };
  Kind kind = Kind::Network;
  std::uint64_t until_ms = 0;  // RateLimited
  std::uint16_t status = 0;    // HttpStatus
  std::string message;         // Network

  static UsageFailure of(Kind kind) { return {kind, 0, 0, {}}; }
  static UsageFailure rate_limited(std::uint64_t until_ms) { return {Kind::RateLimited, until_ms, 0, {}}; }
  static UsageFailure http_status(std::uint16_t status) { return {Kind::HttpStatus, 0, status, {}}; }
  static UsageFailure network(std::string message) { return {Kind::Network, 0, 0, std::move(message)}; }

  bool operator==(const UsageFailure&) const = default;
};

struct HeaderField {
  std::string name;   // as sent; lower-cased in a parsed response
  std::string value;  // trimmed in a parsed response

  bool operator==(const HeaderField&) const = default;
};

// A completed request: the last response head in curl's output and the body after it.
struct CurlResponse {
  std::uint16_t status = 0;          // 0 when no status line could be read
  std::vector<HeaderField> headers;  // of the last head, in arrival order, duplicates kept
  std::string body;                  // UTF-8, invalid sequences replaced

  bool operator==(const CurlResponse&) const = default;
};

using CurlResult = std::variant<CurlResponse, UsageFailure>;

struct CurlSettings {
  std::filesystem::path preferred = "/usr/bin/curl";  // used when it is a regular file; else PATH
  std::chrono::milliseconds watchdog{20'000};  // curl's group is killed past this, should its own limit fail
};

// Runs curl once for `url` with these header fields and answers its parsed output; an HTTP error
// status is an answer, not a failure. Failures: CurlMissing, Timeout (curl's own 15 s limit or the
// watchdog), Network with curl's error line (any "Bearer" credential in it hidden), and NeedsAuth,
// with nothing started, for a header field that holds a carriage return, a line feed or a NUL.
CurlResult curl_get(const std::string& url, const std::array<HeaderField, 3>& headers,
                    const CurlSettings& settings = {});

// curl's standard output of a successful run (`--include`): interim heads (100 Continue, a proxy's
// answer) are passed over, and the last head gives the status and the fields.
CurlResponse parse_curl_output(std::string_view bytes);

// The value of the first field named `name`, in any letter case.
std::optional<std::string> header_value(const std::vector<HeaderField>& headers, std::string_view name);

// The wait a Retry-After value asks for, in ms from `now_ms`: decimal seconds (0 for zero,
// negative or NaN) or an RFC 2822 date (0 once it has passed); none for anything else.
std::optional<std::uint64_t> retry_after_ms(std::string_view value, std::uint64_t now_ms);

// The end of the back-off after a 429 answer: `now_ms` plus what Retry-After asks, never less
// than a minute.
std::uint64_t rate_limit_until(const CurlResponse& response, std::uint64_t now_ms);

// How both usage readers judge an answer before its body: 401 and 403 are NeedsAuth, 429 is
// RateLimited until rate_limit_until, any other status outside 200..299 is HttpStatus; none for a
// 2xx answer.
std::optional<UsageFailure> refused_answer(const CurlResponse& response, std::uint64_t now_ms);

// `text` with the credential after every "Bearer " replaced, so a token that reaches an error
// text is not stored or shown.
std::string hide_bearer_tokens(std::string_view text);

}  // namespace quenda::notch
