// How the port mapper reads NAT-PMP answers through libnatpmp: one read of the session's socket
// and its verdict against the request waiting for it.
#pragma once

#include <natpmp.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>

namespace quenda::tunnel::portmap {

// The request an answer must match: the external address request, or a UDP mapping of `port`.
struct PmpExpect {
  bool mapping = false;
  std::uint16_t port = 0;
};

enum class PmpVerdict {
  pending,    // nothing yet (libnatpmp may have sent the request again)
  unrelated,  // an answer to another request: ours must be sent again
  refused,    // the gateway refused, or speaks no NAT-PMP
  answered,   // the answer to our request
};

struct PmpAnswer {
  PmpVerdict verdict = PmpVerdict::pending;
  std::string error;  // why it was refused
  boost::asio::ip::address_v4 external;  // external address request
  std::uint16_t public_port = 0;          // mapping
  std::uint32_t lifetime = 0;             // mapping, seconds
};

// Reads one waiting answer of `session`, which has a request pending, and judges it. A datagram
// too short for the answer it claims to be is taken and ignored (pending).
PmpAnswer read_pmp_answer(natpmp_t& session, const PmpExpect& expect);

}  // namespace quenda::tunnel::portmap
