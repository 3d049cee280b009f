// Text as the page and the phones receive it: JSON carries only valid UTF-8, while paths,
// environment values and terminal output are bytes.
#pragma once

#include <string>
#include <string_view>

namespace quenda {

bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quenda
