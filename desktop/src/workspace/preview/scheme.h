// The `preview` scheme: the files of registered preview roots, addressed as
// "preview://<id>/<path>" or "http://preview.localhost/<id>/<path>", and never a file outside its
// root.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "workspace/preview/roots.h"

namespace quenda::preview {

// The id and the still percent-encoded file path an address names; nothing for an address of
// another scheme or host, or one without an id.
struct PreviewTarget {
  std::string id;
  std::string path;
};
std::optional<PreviewTarget> parse_preview_uri(std::string_view uri);

// `path` with each "%" followed by two hexadecimal digits turned into that byte; everything else,
// "+" and a "%" without two digits after it among them, stays as it is.
std::string percent_decode(std::string_view path);

// The text after the last "." of the path's last name; empty when that name has no dot or its only
// dot is its first character.
std::string_view name_extension(std::string_view path);

// The Content-Type of a file by the extension of its name, compared without ASCII case.
std::string_view preview_content_type(std::string_view path);

// A response of the scheme: its status, type and body, with the two other headers every answer
// carries, Cache-Control "no-cache" and Access-Control-Allow-Origin "*", after Content-Type.
host::SchemeResponse preview_response(int status, std::string_view content_type, std::string_view body);

// Answers one request by its raw address alone (method, headers and body play no part): the whole
// file, streamed from the descriptor it was checked on, or a short plain-text refusal. Blocks on
// the file system; callers keep it off the main thread.
host::SchemeResponse handle_preview_request(const PreviewRoots& roots, std::string_view uri);

namespace testing {
// Called with the canonical path between the containment check and the open, for tests that
// change the tree in that moment. Not for use while requests are being served.
void set_before_open(std::function<void(const std::string& canonical)> hook);
}  // namespace testing

}  // namespace quenda::preview
