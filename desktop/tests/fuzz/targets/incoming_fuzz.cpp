// libFuzzer target: one text message of a phone through the bridge's frame reader, and what a
// read call turns into on its way back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenda::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto incoming = parse_incoming(text);
  if (!incoming) return 0;
  if (const auto* call = std::get_if<Call>(&*incoming)) {
    (void)is_remote_method(call->cmd);
    (void)is_ordered_method(call->cmd);
    // Whatever was read writes a result frame that reads back as JSON.
    const std::string frame = result_frame(call->id, call->args);
    if (nlohmann::json::parse(frame, nullptr, false).is_discarded()) std::abort();
    (void)result_frame(call->id, RemoteFailure{call->cmd});
  }
  return 0;
}
