// Lower-casing for sorting and matching names: the full Unicode mapping of the root locale, the same
// whatever language the process or the user runs in (under a Turkish locale "I" still becomes "i",
// never "ı").
#pragma once

#include <string>
#include <string_view>

namespace quenda {

// `text` (UTF-8; invalid sequences become U+FFFD first) lower-cased by the full Unicode case mapping
// of the root locale, so one character may become several ("İ" becomes "i" and U+0307).
std::string lower_case(std::string_view text);

}  // namespace quenda
