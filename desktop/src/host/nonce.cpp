#include "host/nonce.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "host/glib_glue.h"

namespace host {

namespace {

// A read of up to 256 bytes is whole unless a signal cuts it short; this many interruptions in a
// row are no longer a signal arriving now and then.
constexpr int kInterruptedReads = 100;

}  // namespace

void fill_random(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  int interrupted = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    const int error = got < 0 ? errno : EIO;
    if (error == EINTR && ++interrupted < kInterruptedReads) continue;
    throw std::system_error(error, std::generic_category(), "the system's random source (getrandom) failed");
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  fill_random(raw);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string make_response_nonce() {
  unsigned char raw[18];
  fill_random(raw);
  return glib::String(g_base64_encode(raw, sizeof raw)).str();
}

std::string make_call_token() { return random_hex(32); }

}  // namespace host
