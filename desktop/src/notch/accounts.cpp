#include "notch/accounts.h"

#include <string_view>

namespace quenda::notch {
namespace {

// The last named component, reading "a/b/" and "a/b/." as "b"; empty for "/", "" and "..".
std::string_view last_component(std::string_view path) {
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::string profile_slug(const std::filesystem::path& config_dir) {
  const std::string text = config_dir.native();
  std::string_view name = last_component(text);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // Bytes above 0x7F (valid UTF-8 or not) are never kept, so the name needs no decoding.
  std::string slug;
  for (const char raw : name) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (kept) slug.push_back(c);
  }
  return slug.empty() ? "perfil" : slug;
}

}  // namespace quenda::notch
