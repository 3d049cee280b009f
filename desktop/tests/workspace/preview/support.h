// What the preview tests share: a response's body read back through the stream the web view
// reads, and the resident memory of this process.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "host/glib_glue.h"
#include "host/scheme_body.h"

namespace quenda::preview::testing {

// The whole body, read as the engine reads it.
inline std::string body_of(host::SchemeResponse& response) {
  std::int64_t length = 0;
  host::glib::Object<GInputStream> stream = host::take_scheme_body(response, length);
  std::string body;
  char chunk[64 * 1024];
  while (true) {
    const gssize got = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, nullptr);
    if (got <= 0) break;
    body.append(chunk, static_cast<std::size_t>(got));
  }
  return body;
}

inline std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace quenda::preview::testing
