#include "host/nonce.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include <glib.h>

namespace host {

std::string make_response_nonce() {
  unsigned char raw[18];
  std::size_t filled = 0;
  while (filled < sizeof raw) {
    const ssize_t got = getrandom(raw + filled, sizeof raw - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  gchar* text = g_base64_encode(raw, sizeof raw);
  std::string nonce(text);
  g_free(text);
  return nonce;
}

}  // namespace host
