// The frames of the stdio protocol: requests from the desktop, responses and events to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quenda::tunnel::rpc {

using Json = nlohmann::ordered_json;

// A malformed request line; what() is the protocol's failure text ("decode rpc request: ...",
// "rpc frame contains trailing data", "rpc request requires id, cmd and args").
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Request {
  std::uint64_t id = 0;  // never 0
  std::string cmd;       // never empty
  Json args;             // any JSON value; null when the literal null was sent
};

// Decodes one request line strictly: exactly one JSON object, keys "id", "cmd" and "args" (matched
// exactly, then without regard to letter case), no other key, nothing but white space after it.
Request decode_request(std::string_view line);

// {"id", "ok": true, "result"}.
Json success(std::uint64_t id, Json result);

// {"id", "ok": false, "error": {"code", "message", "retryable"}}.
Json failure(std::uint64_t id, std::string_view code, std::string_view message, bool retryable);

// {"event", "data", "ts"}. Throws std::invalid_argument "rpc event name is required".
Json event(std::string_view name, Json data, std::chrono::system_clock::time_point time);

}  // namespace quenda::tunnel::rpc
