/*
 * Validates the generated page table once, then answers lookups by binary search. The
 * constructor's order and range checks are what let find() search and slice without checking
 * again. Only the script hashes are copied; the table and blob are viewed, so they must outlive
 * the object.
 */
#include "app/pages.h"

#include <algorithm>
#include <stdexcept>

namespace quenda::appconfig {
namespace {

[[noreturn]] void refuse(std::string_view path, std::string_view why) {
  throw std::runtime_error("page store: " + std::string(path) + ": " + std::string(why));
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

bool is_script_hash(std::string_view text) {
  constexpr std::string_view prefix = "'sha256-";
  // 32 digest bytes take 43 base64 characters and one "=" of padding.
  constexpr std::string_view suffix = "='";
  // The exact length is checked first, so the 43 characters taken below are just the digest's,
  // without the "=".
  if (text.size() != prefix.size() + 43 + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    return false;
  }
  const std::string_view body = text.substr(prefix.size(), 43);
  return std::all_of(body.begin(), body.end(), is_base64_char);
}

EmbeddedPages::EmbeddedPages(PageStoreData data) : data_(data) {
  std::string_view previous;
  for (const PageEntry& entry : data_.entries) {
    if (!entry.path.starts_with('/')) refuse(entry.path, "path does not start with \"/\"");
    // Using "<=" catches a repeated path as well as one out of order.
    if (&entry != data_.entries.data() && entry.path <= previous) {
      refuse(entry.path, "table is not sorted by path, or repeats it");
    }
    previous = entry.path;
    // Subtracting avoids the overflow that offset + length could have, and the first test keeps
    // the subtraction from wrapping. In a blob of 100 bytes, offset 90 with length 20 fails
    // because 20 exceeds 10.
    if (entry.offset > data_.blob.size() || entry.length > data_.blob.size() - entry.offset) {
      refuse(entry.path, "points outside the blob");
    }
    if (is_script_path(entry.path)) {
      if (!is_script_hash(entry.script_hash)) refuse(entry.path, "script without a well-formed hash");
      script_hashes_.emplace_back(entry.script_hash);
    } else if (!entry.script_hash.empty()) {
      refuse(entry.path, "hash given for a file that is not a script");
    }
  }
}

std::optional<std::span<const std::uint8_t>> EmbeddedPages::find(std::string_view path) const {
  const auto it = std::lower_bound(data_.entries.begin(), data_.entries.end(), path,
                                   [](const PageEntry& entry, std::string_view p) { return entry.path < p; });
  // The search yields the first path not less than the wanted one, which may be a later neighbour.
  if (it == data_.entries.end() || it->path != path) return std::nullopt;
  return data_.blob.subspan(it->offset, it->length);
}

}  // namespace quenda::appconfig
