// The page store in the form the embed-pages tool generates it: a table into one blob of raw Brotli
// streams. Plain data only, so the generated source and the tool need nothing but this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quenda::appconfig {

struct PageEntry {
  std::string_view path;         // "/index.html", "/mobile.html" or "/assets/<name>"
  std::size_t offset = 0;        // where the file's Brotli stream starts in the blob
  std::size_t length = 0;        // bytes of that stream
  std::string_view script_hash;  // "'sha256-<base64>'" of the unpacked file for a script, else ""
};

struct PageStoreData {
  std::span<const PageEntry> entries;  // sorted by path, each path once
  std::span<const std::uint8_t> blob;  // the Brotli streams, back to back
  std::string_view host_script;        // the host's page-side script, plain text
};

// Defined by the page store library linked into the program (made by quenda_embed_pages).
PageStoreData linked_page_data();

// Scripts are the files the page may run, so each one needs its hash in the page policy.
constexpr bool is_script_path(std::string_view path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

}  // namespace quenda::appconfig
