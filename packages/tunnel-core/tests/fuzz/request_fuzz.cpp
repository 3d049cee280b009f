// libFuzzer target: one input line through the request decoder and the strict argument readers
// of every command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rpc/args.h"
#include "rpc/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenda::tunnel::rpc;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    Request request = decode_request(line);
    try {
      Fields fields(request.args, {"protocol", "lines", "desktopName", "requireApproval", "stun",
                                   "tor", "staticDir", "bridgeUrl", "proxySecret"});
      (void)fields.integer("protocol");
      (void)fields.integer("lines");
      (void)fields.text("desktopName");
      (void)fields.boolean("requireApproval");
      (void)fields.boolean("tor");
      (void)fields.raw("stun");
    } catch (const ArgsError&) {
      // Refused arguments are an answer, not a fault.
    }
    (void)success(request.id, request.args).dump();
  } catch (const FrameError&) {
    // Refused lines are an answer, not a fault.
  }
  return 0;
}
