// The stream the web view reads a custom-scheme answer's body from.
#pragma once

#include <cstdint>

#include <gio/gio.h>

#include "host/app.h"
#include "host/glib_glue.h"

namespace host {

// Takes the body out of `response` as a stream and sets `length` to its size in bytes: the open
// file read as it goes when the response carries one (the stream closes it), else the bytes,
// handed over without a copy.
glib::Object<GInputStream> take_scheme_body(SchemeResponse& response, std::int64_t& length);

}  // namespace host
