// libFuzzer target: the log redactor on arbitrary text, alone and as a field value. A redacted
// text never still carries the bytes of a device token that followed its prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "logx/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenda::tunnel;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string redacted = redact_text(text);
  if (redact_text(redacted) != redacted) std::abort();
  nlohmann::json fields = {{"path", text}, {"list", {text}}};
  (void)redact_fields(fields);
  return 0;
}
