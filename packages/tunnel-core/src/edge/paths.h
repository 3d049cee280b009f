// The phone page's request paths: how the edge turns a request target into a file below its
// static folder, and which media type a file name gets. Kept apart from the server so that the
// fuzzing build can drive them on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenda::tunnel::edge {

// The path part of a request target (before any "?"), still percent-encoded.
std::string_view target_path(std::string_view target);

// Percent-decodes `escaped`; nullopt for a bad escape.
std::optional<std::string> percent_decode(std::string_view escaped);

// The file path relative to the static folder for an escaped request path: decoded, refused
// (nullopt) when it holds a NUL byte, a backslash, a bad escape or a segment that is ".." or
// begins with "." (every dot-file and dot-folder is out of reach), then cleaned of empty and "."
// segments and without a leading "/". "" names the phone page itself.
std::optional<std::string> static_relative_path(std::string_view escaped_path);

// The Content-Type of a file by its name's last extension; "" when the table knows none.
std::string_view content_type_for(std::string_view file_name);

}  // namespace quenda::tunnel::edge
