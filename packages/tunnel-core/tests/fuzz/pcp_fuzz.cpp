// libFuzzer target: arbitrary datagrams read as answers to the port mapper's PCP MAP and
// ANNOUNCE. A grant is only ever an answer to our request (our nonce, UDP, our port) and names
// an IPv4 address and a lifetime; our own requests never read as answers.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "transport/candidates/portmap/pcp.h"

namespace portmap = quenda::tunnel::portmap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> datagram(data, size);
  portmap::PcpMapRequest request;
  request.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  request.client = boost::asio::ip::make_address_v4("10.77.0.2");
  request.internal_port = 4740;
  request.lifetime = 7200;
  auto answer = portmap::read_pcp_map_answer(datagram, request);
  if (answer.verdict == portmap::PcpVerdict::granted) {
    if (size < 60 || data[0] != 2 || data[1] != 0x81 || data[3] != 0) std::abort();
    if (!std::equal(request.nonce.begin(), request.nonce.end(), data + 24)) std::abort();
    if (!answer.external.ip.is_v4() || answer.external.port == 0 || answer.lifetime == 0) {
      std::abort();
    }
  }
  auto announced = portmap::read_pcp_announce_answer(datagram);
  if (announced.verdict == portmap::PcpVerdict::granted && (size < 24 || data[1] != 0x80)) {
    std::abort();
  }
  if (size >= 12) std::copy_n(data, 12, request.nonce.begin());
  auto own = portmap::pcp_map_request(request);
  if (portmap::read_pcp_map_answer(own, request).verdict != portmap::PcpVerdict::unrelated) {
    std::abort();
  }
  portmap::pcp_result_text(size > 0 ? data[0] : 0);
  return 0;
}
