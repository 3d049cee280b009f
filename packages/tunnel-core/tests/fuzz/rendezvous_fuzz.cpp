// libFuzzer target: arbitrary frame payloads through the rendezvous message decoder. A payload
// that decodes encodes again, and the encoding decodes to the same message.
#include <cstdlib>
#include <string_view>

#include "rendezvous/message.h"

namespace rendezvous = quenda::tunnel::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  rendezvous::Message message;
  try {
    message = rendezvous::decode_message(payload);
  } catch (const rendezvous::Error&) {
    return 0;  // refused frames are an answer, not a fault
  }
  std::string encoded;
  try {
    encoded = rendezvous::encode_message(message);
  } catch (const rendezvous::Error& error) {
    // A decoded message is small enough to decode, so it is small enough to encode unless its
    // text grew by escaping.
    if (error.kind() != rendezvous::Kind::frame_too_large) std::abort();
    return 0;
  }
  if (!(rendezvous::decode_message(encoded) == message)) std::abort();
  return 0;
}
