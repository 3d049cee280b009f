// Command-line values shared by the benchmarks.
#pragma once

#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bench {

// The value of `flag` as a positive whole number, or an error that names the flag and the text.
inline std::size_t positive(const std::string& flag, const char* text) {
  std::size_t value = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0) {
    throw std::invalid_argument(flag + " needs a positive whole number, not \"" + std::string(s) + "\"");
  }
  return value;
}

}  // namespace bench
