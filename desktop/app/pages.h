// The page store the host serves the main window from, over the table the build generated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_data.h"
#include "host/config.h"

namespace quenda::appconfig {

class EmbeddedPages final : public host::PageStore {
 public:
  // Throws std::runtime_error naming the entry when the table is not sorted by path, repeats a
  // path, points outside the blob, gives a script no well-formed hash or a non-script a hash.
  explicit EmbeddedPages(PageStoreData data);

  // The raw Brotli stream of the file at exactly `path` ("/index.html"), or nothing.
  std::optional<std::span<const std::uint8_t>> find(std::string_view path) const override;

  std::span<const PageEntry> entries() const { return data_.entries; }
  // One "'sha256-…'" source per script, in path order.
  std::span<const std::string> script_hashes() const { return script_hashes_; }
  std::string_view host_script() const { return data_.host_script; }

 private:
  PageStoreData data_;
  std::vector<std::string> script_hashes_;
};

// "'sha256-" + 44 characters of padded base64 + "'": 53 characters.
bool is_script_hash(std::string_view text);

}  // namespace quenda::appconfig
