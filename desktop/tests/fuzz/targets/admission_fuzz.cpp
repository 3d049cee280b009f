// libFuzzer target: raw bytes as an upgrade request head, parsed as the bridge parses it and
// decided in both modes; an admission must always say who was admitted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "bridge/admission.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenda::bridge;
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body, WipingAllocator<char>> parser;
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(data, size), error);
  if (!parser.is_header_done()) return 0;
  const UpgradeRequest request = parser.release();
  if (!is_websocket_handshake(request)) {
    (void)handshake_refusal(request);
  }
  const std::string secret = "QuendaBridgeSecretForTests_0123456789abcdE";
  for (bool open : {false, true}) {
    AdmissionRecord record;
    const auto refusal = admit_bridge_request(request, {secret, open}, record);
    if (record.bearer_token) wipe(*record.bearer_token);
    if (refusal) {
      (void)refusal_response(*refusal);
      continue;
    }
    if (record.kind == "device" && (!record.device_id || !record.device_key)) std::abort();
    if (record.kind == "open" && !open) std::abort();
  }
  return 0;
}
