// libFuzzer target: arbitrary argument texts through Tor's tokenizer and the bootstrap reader.
// Keywords are never empty and hold no double quote, a bootstrap report's progress is 0 to 100,
// and a text made only of plain words tokenizes back into those words.
#include <cstdlib>
#include <string_view>

#include "tor/protocol.h"

namespace tor = quenda::tunnel::tor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tor::Arguments arguments = tor::parse_arguments(text);
  for (const auto& [keyword, value] : arguments.keywords) {
    if (keyword.empty() || keyword.find('"') != std::string::npos) std::abort();
    if (keyword.find(' ') != std::string::npos || keyword.find('=') != std::string::npos) std::abort();
  }
  for (const auto& word : arguments.positional) {
    if (word.find('"') != std::string::npos && text.find('\\') == std::string_view::npos) std::abort();
  }
  if (auto report = tor::parse_bootstrap(text)) {
    if (report->progress < 0 || report->progress > 100) std::abort();
  }
  if (text.find_first_of("\"\\=") == std::string_view::npos) {
    std::string joined;
    for (const auto& word : arguments.positional) {
      if (word.empty() || word.find(' ') != std::string::npos) std::abort();
      joined += word;
    }
    std::string plain;
    for (char c : text) {
      if (c != ' ') plain += c;
    }
    if (joined != plain) std::abort();
  }
  (void)tor::control_port_address(text);
  return 0;
}
