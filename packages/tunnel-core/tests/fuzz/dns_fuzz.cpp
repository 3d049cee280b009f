// libFuzzer target: arbitrary datagrams through the mDNS parser and the responder's answer, as
// any neighbour on the link can send them. A parsed message is answered without a fault, and
// every answer we build parses again.
#include <array>
#include <cstdlib>
#include <span>

#include "identity/identity.h"
#include "mdns/dns.h"
#include "mdns/records.h"

namespace mdns = quenda::tunnel::mdns;

namespace {

const mdns::ServiceRecords& records() {
  static const mdns::ServiceRecords built = [] {
    std::array<std::uint8_t, 32> key;
    key.fill(9);
    return mdns::service_records(key, 4740);
  }();
  return built;
}

const std::vector<boost::asio::ip::address> addresses = {boost::asio::ip::make_address("10.77.0.1"),
                                                         boost::asio::ip::make_address("fd77::1")};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mdns::Message message;
  try {
    message = mdns::parse(std::span(data, size));
  } catch (const mdns::DnsError&) {
    return 0;  // refused messages are an answer, not a fault
  }
  for (bool legacy : {false, true}) {
    std::optional<std::vector<std::uint8_t>> reply;
    try {
      reply = mdns::answer(records(), addresses, message, legacy);
    } catch (const mdns::DnsError&) {
      // Only a one-shot querier's questions are echoed, and a name we cannot write back is
      // refused then.
      if (!legacy) std::abort();
      continue;
    }
    if (reply) mdns::parse(*reply);  // throws, and so fails the run, when our own output is bad
  }
  return 0;
}
