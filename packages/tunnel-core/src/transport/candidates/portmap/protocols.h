// PCP and NAT-PMP exchanges with the gateway, on the network's executor. Each runs on a UDP
// socket of its own connected to the gateway's port 5351, so the kernel passes up only what that
// address and port send; what arrives is then matched against the request (the PCP nonce, the
// NAT-PMP opcode and port) and anything else is ignored. A PCP request is sent again after 250 ms
// and a further 500 ms, a NAT-PMP one on libnatpmp's own schedule (250 ms, doubling), and each
// exchange gives up after its patience.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>

#include "transport/address.h"
#include "transport/candidates/portmap/pcp.h"

namespace quenda::tunnel::portmap {

struct Grant {
  transport::Address external;  // the gateway's external address and port
  std::uint32_t lifetime = 0;   // seconds
};

// PCP MAP of `request` (the client address is taken from the socket itself): the grant, or
// std::runtime_error saying why not ("PCP: no answer", "PCP: the gateway speaks no PCP",
// "PCP: NOT_AUTHORIZED", ...). A request with lifetime 0 deletes the mapping.
boost::asio::awaitable<Grant> pcp_map(boost::asio::ip::address_v4 gateway, PcpMapRequest request,
                                      std::chrono::milliseconds patience);

// Whether the gateway answers a PCP ANNOUNCE.
boost::asio::awaitable<bool> pcp_answers(boost::asio::ip::address_v4 gateway,
                                         std::chrono::milliseconds patience);

// NAT-PMP through libnatpmp, forced to `gateway`: the external address, then a UDP mapping of
// `port`. Throws std::runtime_error ("NAT-PMP: ..."). Lifetime 0 with suggested port 0 deletes
// the mapping.
boost::asio::awaitable<Grant> pmp_map(boost::asio::ip::address_v4 gateway, std::uint16_t port,
                                      std::uint16_t suggested, std::uint32_t lifetime,
                                      std::chrono::milliseconds patience);

// Whether the gateway answers a NAT-PMP external address request.
boost::asio::awaitable<bool> pmp_answers(boost::asio::ip::address_v4 gateway,
                                         std::chrono::milliseconds patience);

}  // namespace quenda::tunnel::portmap
