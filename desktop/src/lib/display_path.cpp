/*
 * Turns a path into display text, unifying the slashes first so that each prefix has one spelling
 * to test.
 */
#include "lib/display_path.h"

#include <algorithm>

#include "lib/utf8.h"

namespace quenda {

std::string display_path(const std::filesystem::path& path) {
  std::string text = lossy_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  // Tested first, since "//?/" also begins this prefix.
  if (text.starts_with("//?/UNC/")) return "//" + text.substr(8);
  if (text.starts_with("//?/")) return text.substr(4);
  return text;
}

}  // namespace quenda
