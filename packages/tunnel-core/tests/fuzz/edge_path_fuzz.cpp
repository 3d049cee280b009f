// libFuzzer target: arbitrary request targets through the phone page's path cleaning. Whatever
// comes in, a path that passes names no parent folder, no dot-file and no NUL or backslash, and
// cleaning it again changes nothing.
#include <cstdlib>
#include <string_view>

#include "edge/paths.h"

namespace edge = quenda::tunnel::edge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto cleaned = edge::static_relative_path(edge::target_path(target));
  (void)edge::content_type_for(target);
  if (!cleaned) return 0;
  const std::string& path = *cleaned;
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) std::abort();
  if (path.starts_with("/") || path.ends_with("/")) std::abort();
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment.empty() || segment.front() == '.') std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Percent signs in the result are literal; escape them and the result must come back.
  std::string escaped;
  for (char c : path) escaped += c == '%' ? std::string("%25") : std::string(1, c);
  auto again = edge::static_relative_path("/" + escaped);
  if (!again || *again != path) std::abort();
  return 0;
}
