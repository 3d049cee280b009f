// A linear-time JSON syntax scanner with an explicit stack: it finds where one value ends
// without recursion, so no input can exhaust the call stack, and it caps nesting so that the
// values handed on are shallow enough for every later use.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace quenda::tunnel::rpc {

class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deeper input is refused rather than decoded: no request of the protocol comes close.
inline constexpr std::size_t max_json_depth = 64;

// The offset just past the JSON value that starts at `at` (leading white space skipped). Throws
// ScanError for malformed text or nesting deeper than `max_depth`.
std::size_t scan_value(std::string_view text, std::size_t at,
                       std::size_t max_depth = max_json_depth);

// Whether only JSON white space follows `at`.
bool only_space_after(std::string_view text, std::size_t at) noexcept;

}  // namespace quenda::tunnel::rpc
