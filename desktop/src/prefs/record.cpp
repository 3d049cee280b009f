/*
 * Makes the default preferences and cleans the desktop's name, working on code points so that the
 * length cut never splits a character's bytes. The default name is the host name run through the
 * same cleaning, kept for the life of the process.
 */
#include "prefs/record.h"

#include <unistd.h>

#include <cstring>

#include "lib/utf8.h"

namespace quenda {

namespace {

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

void trim_end(std::u32string& text) {
  while (!text.empty() && is_unicode_space(text.back())) text.pop_back();
}

}  // namespace

std::optional<std::string> clean_desktop_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  std::u32string points = utf8_code_points(*name);
  for (char32_t& c : points) {
    // Done before the trim, so control characters at the ends go too: "\nMac\t" becomes "Mac".
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) c = U' ';
  }
  std::size_t start = 0;
  while (start < points.size() && is_unicode_space(points[start])) ++start;
  points.erase(0, start);
  trim_end(points);
  if (points.size() > 48) points.resize(48);
  // The cut can leave white space at the end, as when the 48th code point is a blank.
  trim_end(points);
  if (points.empty()) return std::nullopt;
  return utf8_of(points);
}

const std::string& default_desktop_name() {
  static const std::string name = [] {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer) != 0) return std::string("Quenda");
    // A cut host name may lack its closing zero, so the length is bounded by the buffer.
    std::string_view host(buffer, ::strnlen(buffer, sizeof buffer));
    std::string text = lossy_utf8(host);
    if (text.size() >= 6 && text.ends_with(".local")) text.resize(text.size() - 6);
    if (text.empty()) return std::string("Quenda");
    return clean_desktop_name(text).value_or("Quenda");
  }();
  return name;
}

Preferences default_preferences() {
  Preferences prefs;
  prefs.network.desktop_name = default_desktop_name();
  return prefs;
}

}  // namespace quenda
