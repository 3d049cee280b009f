// libFuzzer target: arbitrary datagrams through the STUN client's answer parser. An answer it
// takes carries the datagram's own transaction id and an address in its plain form, and no
// request of ours ever reads as an answer.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "transport/candidates/stun_message.h"

namespace candidates = quenda::tunnel::candidates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = candidates::parse_binding_answer(std::span<const std::uint8_t>(data, size));
  if (answer) {
    if (size < 20 || data[0] >= 64) std::abort();
    if (!std::equal(answer->id.begin(), answer->id.end(), data + 8)) std::abort();
    const auto& ip = answer->mapped.ip;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) std::abort();
  }
  candidates::TransactionId id{};
  std::copy_n(data, std::min(size, id.size()), id.begin());
  if (candidates::parse_binding_answer(candidates::binding_request(id))) std::abort();
  return 0;
}
