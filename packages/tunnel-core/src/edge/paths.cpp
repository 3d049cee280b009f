/*
 * Turns the target of an HTTP request into a relative file path and picks a media type from a file
 * name, by text work alone and without touching the disk. target_path cuts off the query,
 * static_relative_path decodes what is left through percent_decode and refuses or tidies its
 * segments, and content_type_for looks up the last extension of a name. Nothing is kept between
 * calls; target_path returns a view into its argument, so that text must outlive the result.
 */
#include "edge/paths.h"

#include <array>
#include <utility>
#include <vector>

namespace quenda::tunnel::edge {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> percent_decode(std::string_view escaped) {
  std::string decoded;
  decoded.reserve(escaped.size());
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    if (escaped[at] != '%') {
      decoded.push_back(escaped[at]);
      continue;
    }
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, an "A", while a text that
    // ends in "%4" is refused.
    if (at + 2 >= escaped.size()) return std::nullopt;
    int high = hex_value(escaped[at + 1]);
    int low = hex_value(escaped[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    at += 2;
  }
  return decoded;
}

std::optional<std::string> static_relative_path(std::string_view escaped_path) {
  // Decoding comes first and happens once, so "%2e%2e" meets the checks below as ".." and "%2F"
  // splits segments like a plain slash.
  auto decoded = percent_decode(escaped_path);
  if (!decoded) return std::nullopt;
  std::string_view path = *decoded;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> kept;
  while (true) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == ".." || (!segment.empty() && segment.front() == '.')) return std::nullopt;
    // "/assets//app.js" keeps "assets" and "app.js", which join to "assets/app.js".
    if (!segment.empty()) kept.push_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string relative;
  for (auto segment : kept) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
  }
  return relative;
}

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  auto slash = file_name.rfind('/');
  // Dots in folder names do not count, and case is folded: "v1.2/App.JS" looks up "js".
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension;
  for (char c : file_name.substr(dot + 1)) extension.push_back(lower(c));
  for (const auto& [known, type] : types) {
    if (known == extension) return type;
  }
  return {};
}

}  // namespace quenda::tunnel::edge
