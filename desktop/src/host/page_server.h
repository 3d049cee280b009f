// Serves the page files of the application's own scheme from the page store.
#pragma once

#include <string_view>

#include "host/app.h"
#include "host/config.h"

namespace host {

// The answer to a request for `path` ("/", "/index.html", "/assets/…") of the page store: the
// unpacked file with its content type, and for HTML pages the policy header with a fresh nonce
// that is also written into the page's nonce placeholder. A path not in the store gets 404.
SchemeResponse serve_page(const Config& config, std::string_view path);

// Unpacks one raw Brotli stream. Throws std::runtime_error when the stream is damaged.
Bytes brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace host
