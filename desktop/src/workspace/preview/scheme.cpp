/*
 * Turns a preview address into a response that streams one file from a registered folder.
 * handle_preview_request splits the address into id and path, looks the id up, decodes the path
 * and joins it to the root, then resolves links and checks that the result still lies inside. The
 * file is opened only after that check, and the descriptor itself is checked again before it is
 * handed to the response. Each step that fails ends the request with a short refusal: 400 for an
 * address that cannot be read, 404 for something not found, 403 for a path outside the root.
 */
#include "workspace/preview/scheme.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <utility>

#include "lib/fd.h"
#include "lib/utf8.h"
#include "workspace/files/paths.h"

namespace quenda::preview {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kPreviewHost = "preview.localhost";

// Held in a function so that the hook exists from its first use. It starts empty, and the request
// handler skips an empty hook.
std::function<void(const std::string&)>& before_open() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  const char lower = ascii_lower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// The host of an authority: without user information before the last "@" and without a port
// after the last ":" (a bracketed IPv6 address keeps its colons).
std::string_view authority_host(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  // "preview.localhost:80" gives "preview.localhost". Without a colon rfind answers npos, and
  // substr then takes the whole text.
  return authority.substr(0, authority.rfind(':'));
}

host::SchemeResponse refusal(int status, std::string_view body) { return preview_response(status, kPlainText, body); }

std::optional<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<PreviewTarget> parse_preview_uri(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(uri[0])) return std::nullopt;
  std::string scheme;
  for (const char c : uri.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += ascii_lower(c);
  }
  std::string_view rest = uri.substr(colon + 1);
  // The fragment goes before the query is looked for, because a "?" after the "#" belongs to the
  // fragment.
  rest = rest.substr(0, rest.find('#'));
  std::optional<std::string_view> authority;
  if (rest.starts_with("//")) {
    // An authority may be followed directly by a query, so "?" ends it as well as "/".
    const auto end = rest.find_first_of("/?", 2);
    authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view path = rest.substr(0, rest.find('?'));
  if (path.empty()) path = "/";
  const std::string_view host = authority ? authority_host(*authority) : std::string_view();

  if (scheme == "preview") {
    if (host.empty()) return std::nullopt;
    return PreviewTarget{std::string(host), std::string(path)};
  }
  if (scheme == "http") {
    if (!authority || host != kPreviewHost) return std::nullopt;
    // In the http form the id is the first path segment: "//p12/a/b.html" gives id "p12" and path
    // "a/b.html". The preview form keeps its leading slash instead, and the request handler strips
    // it later, so both forms reach the same file.
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    const auto slash = path.find('/');
    const std::string_view id = path.substr(0, slash);
    if (id.empty()) return std::nullopt;
    return PreviewTarget{std::string(id), slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1))};
  }
  return std::nullopt;
}

std::string_view name_extension(std::string_view path) {
  // Without a slash rfind answers npos, and adding 1 wraps to 0, so the whole text is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".env" has none, while "a.tar.gz" has
  // "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string percent_decode(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Decoding is a single pass, and a decoded "%" is not looked at again: "%2541" becomes "%41",
    // not "A". The bound needs two more characters to exist, so a "%" near the end is copied as it
    // is.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  return decoded;
}

std::string_view preview_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kTypes{{
      {"html", "text/html; charset=utf-8"},        {"htm", "text/html; charset=utf-8"},
      {"xhtml", "text/html; charset=utf-8"},       {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},   {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},          {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},  {"xml", "application/xml; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},         {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},                    {"png", "image/png"},
      {"jpg", "image/jpeg"},                       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                        {"webp", "image/webp"},
      {"avif", "image/avif"},                      {"ico", "image/x-icon"},
      {"woff", "font/woff"},                       {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                         {"otf", "font/otf"},
      {"mp4", "video/mp4"},                        {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},                       {"wav", "audio/wav"},
      {"pdf", "application/pdf"},                  {"wasm", "application/wasm"},
  }};
  constexpr std::string_view kOther = "application/octet-stream";
  const std::string_view extension = name_extension(path);
  if (extension.empty() || !is_valid_utf8(extension)) return kOther;
  std::string lower;
  for (const char c : extension) lower += ascii_lower(c);
  for (const auto& [name, type] : kTypes) {
    if (name == lower) return type;
  }
  return kOther;
}

host::SchemeResponse preview_response(int status, std::string_view content_type, std::string_view body) {
  host::SchemeResponse response;
  response.status = status;
  response.content_type = std::string(content_type);
  response.headers = {{"Cache-Control", "no-cache"}, {"Access-Control-Allow-Origin", "*"}};
  // Refusals carry their text here; a served file passes an empty body and attaches its descriptor
  // afterwards.
  response.body.assign(body.begin(), body.end());
  return response;
}

host::SchemeResponse handle_preview_request(const PreviewRoots& roots, std::string_view uri) {
  const std::optional<PreviewTarget> target = parse_preview_uri(uri);
  if (!target) return refusal(400, "origem invalida");
  const std::optional<std::string> root = roots.find(target->id);
  if (!root) return refusal(404, "projeto nao registrado");

  const std::string decoded = percent_decode(target->path);
  // A decoded NUL would end the path early in every system call: "a.html%00.png" is no a.html.
  if (decoded.find('\0') != std::string::npos) return refusal(404, "nao encontrado");
  // Replacement comes after decoding, since percent escapes can produce bytes that are not valid
  // UTF-8.
  std::string relative = lossy_utf8(decoded);
  // Leading slashes are dropped so that "//etc/x" is joined below the root as "etc/x" rather than
  // standing as an absolute path.
  relative.erase(0, std::min(relative.find_first_not_of('/'), relative.size()));

  std::string joined = relative.empty() ? *root : files::join_path(*root, relative);
  // An empty path, a folder, or a path written with a trailing slash means that folder's index
  // page: "docs" and "docs/" both lead to "docs/index.html". A trailing slash after a file's name
  // leads to a path that does not exist, which ends in a 404 below.
  if (relative.empty() || decoded.ends_with('/') || is_folder(joined)) joined = files::join_path(joined, "index.html");

  const std::optional<std::string> canonical = canonical_path(joined);
  if (!canonical) return refusal(404, "nao encontrado");
  // The comparison is made on the resolved path, where ".." segments and links have already been
  // followed. The root was stored in canonical form by register_preview_root, so the two can be
  // compared directly.
  if (!files::path_starts_with(*canonical, *root)) return refusal(403, "fora do projeto");

  if (before_open()) before_open()(*canonical);
  // Not blocking, so a FIFO in the tree cannot hold the worker; only a regular file is served.
  Fd file(::open(canonical->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  // The kind and size are read from the open descriptor, so they describe the file that will be
  // streamed even if its name now points elsewhere.
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refusal(404, "nao encontrado");
  // A folder on the way may have been swapped for a link since the check: what was opened is
  // held to the root again by its own path.
  std::string opened;
  if (files::read_link_text("/proc/self/fd/" + std::to_string(file.get()), opened) != 0 ||
      !files::path_starts_with(opened, *root)) {
    return refusal(403, "fora do projeto");
  }
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);

  // The type follows the resolved name, not the requested one: a link "a.txt" to "b.html" is
  // served as HTML.
  host::SchemeResponse response = preview_response(200, preview_content_type(*canonical), {});
  response.file = std::move(file);
  response.file_length = static_cast<std::uint64_t>(info.st_size);
  return response;
}

namespace testing {
void set_before_open(std::function<void(const std::string& canonical)> hook) { before_open() = std::move(hook); }
}  // namespace testing

}  // namespace quenda::preview
