#include "lib/lower_case.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quenda {

std::string lower_case(std::string_view text) {
  // ASCII text, as most names are, maps letter for letter: no need to go through UTF-16.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  // ICU reads each ill-formed sequence as U+FFFD.
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

}  // namespace quenda
