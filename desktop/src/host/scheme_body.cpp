#include "host/scheme_body.h"

#include <gio/gunixinputstream.h>

namespace host {

glib::Object<GInputStream> take_scheme_body(SchemeResponse& response, std::int64_t& length) {
  if (response.file) {
    length = static_cast<std::int64_t>(response.file_length);
    return glib::Object<GInputStream>::adopt(g_unix_input_stream_new(response.file.release(), TRUE));
  }
  // The body is handed over, not copied: a parked answer may be tens of MiB.
  auto* body = new Bytes(std::move(response.body));
  glib::Bytes bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<Bytes*>(owned); }, body));
  length = static_cast<std::int64_t>(g_bytes_get_size(bytes.get()));
  return glib::Object<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
}

}  // namespace host
