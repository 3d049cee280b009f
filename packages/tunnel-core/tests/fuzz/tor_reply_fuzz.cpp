// libFuzzer target: arbitrary bytes from a control port through the reply reader, line by line
// as the connection's reader hands them over. Whatever comes in, a reply that comes out has a
// status of three digits from 100 and no more lines than the limit, and a refused line throws the
// reader's own error, nothing else.
#include <cstdlib>
#include <string_view>

#include "tor/protocol.h"

namespace tor = quenda::tunnel::tor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  tor::ReplyReader reader;
  try {
    while (!stream.empty()) {
      auto end = stream.find('\n');
      std::string_view line = stream.substr(0, end);
      stream = end == std::string_view::npos ? std::string_view() : stream.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto reply = reader.feed(line);
      if (!reply) continue;
      if (reply->status < 100 || reply->status > 999) std::abort();
      if (reply->lines.empty() || reply->lines.size() > tor::reply_line_limit) std::abort();
    }
  } catch (const std::runtime_error&) {
    return 0;  // a malformed reply ends the connection; that is an answer, not a fault
  }
  return 0;
}
