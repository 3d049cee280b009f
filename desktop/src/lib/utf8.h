// Text as the page and the phones receive it: JSON carries only valid UTF-8, while paths,
// environment values and terminal output are bytes.
#pragma once

#include <string>
#include <string_view>

namespace quenda {

bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The code points of `bytes`, read as lossy_utf8 reads them: each byte of an invalid sequence is
// one U+FFFD.
std::u32string utf8_code_points(std::string_view bytes);

// `points` as UTF-8; a value that is not a Unicode scalar value (a surrogate, or past U+10FFFF)
// becomes U+FFFD.
std::string utf8_of(std::u32string_view points);

}  // namespace quenda
