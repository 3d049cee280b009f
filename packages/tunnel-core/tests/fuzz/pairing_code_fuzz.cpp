// libFuzzer target: a pairing code through the decoder the phone side uses. Whatever decodes must
// encode again to a code that decodes to the same payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pairing/code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenda::tunnel::pairing;
  std::string_view code(reinterpret_cast<const char*>(data), size);
  try {
    Payload payload = decode(code);
    if (decode(encode(payload)) != payload) __builtin_trap();
  } catch (const PairingError&) {
    // A refused code is an answer, not a fault.
  }
  return 0;
}
