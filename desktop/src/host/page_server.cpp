/*
 * Answers requests for page files. The path becomes a key into the page store, the stored Brotli
 * stream is unpacked in memory, and the key's extension decides the content type. An HTML page may
 * also get a fresh nonce, which goes into both its text and its policy header so that the two
 * agree within that one response. Nothing is kept between calls.
 */
#include "host/page_server.h"

#include "host/nonce.h"

#include <array>
#include <stdexcept>
#include <string>

#include <brotli/decode.h>
#include <glib.h>

namespace host {

namespace {

// The first matching ending wins, compared byte for byte: "/a.PNG" falls through to the
// octet-stream default. The dot is part of each ending, so "/a.mjs" is not taken for ".js".
std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".map", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".woff2", "font/woff2"},
      {".woff", "font/woff"},                 {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

bool is_html(std::string_view path) { return path.ends_with(".html"); }

}  // namespace

Bytes brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) throw std::runtime_error("brotli: cannot create a decoder");
  Bytes out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  // Set so that the loop runs at least once.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoder has all the input from the start, so asking for more input means the stream was
  // cut short. That ends the loop and throws below, as an empty input does.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder moves next_out past the last byte it wrote, so only the filled part of the chunk
    // is appended.
    out.insert(out.end(), chunk.data(), next_out);
  }
  // Released before the result is checked, so the throw below does not leak it.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("brotli: damaged or truncated stream");
  return out;
}

SchemeResponse SchemeResponse::not_found() {
  SchemeResponse r;
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  const std::string_view text = "not found";
  r.body.assign(text.begin(), text.end());
  return r;
}

SchemeResponse serve_page(const Config& config, std::string_view path) {
  // Both "" and "/" become "/index.html", so the key is never empty when its front is read;
  // "assets/a.js" becomes "/assets/a.js".
  std::string key(path.empty() || path == "/" ? std::string_view("/index.html") : path);
  if (key.front() != '/') key.insert(key.begin(), '/');
  if (config.pages == nullptr) return SchemeResponse::not_found();
  auto stored = config.pages->find(key);
  if (!stored) return SchemeResponse::not_found();

  SchemeResponse response;
  response.content_type = std::string(content_type_for(key));
  // A damaged stored file throws out of this function rather than giving a 404.
  response.body = brotli_decompress(*stored);
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (is_html(key) && config.page_policy) {
    const std::string nonce = make_response_nonce();
    std::string page(response.body.begin(), response.body.end());
    const std::string& placeholder = config.nonce_placeholder;
    // An empty placeholder would be found at every position, and the loop would never end.
    if (!placeholder.empty()) {
      // The search resumes after the inserted nonce, so the text just written is not searched
      // again.
      for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at + nonce.size())) {
        page.replace(at, placeholder.size(), nonce);
      }
    }
    response.body.assign(page.begin(), page.end());
    response.headers.emplace_back("Content-Security-Policy", config.page_policy(nonce));
  }
  return response;
}

}  // namespace host
