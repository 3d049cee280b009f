// Unicode white space around texts people type or other programs write: names, aliases, paths.
#pragma once

#include <string_view>

namespace quenda {

// `text` without the Unicode White_Space characters (U+0085, U+00A0, U+3000 and the others as well
// as the ASCII ones) at either end. A byte that is not valid UTF-8 is no white space: the trim
// stops there and keeps it.
std::string_view trim_white_space(std::string_view text);

}  // namespace quenda
