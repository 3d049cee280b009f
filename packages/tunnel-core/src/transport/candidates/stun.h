// The STUN client of the candidates collector: Binding Requests sent from the direct socket
// itself, so the reflexive address a server reports is the one the NAT gave that socket, and
// the answers picked out of the socket's non-QUIC datagrams.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/components.h"
#include "transport/address.h"
#include "transport/candidates/stun_message.h"
#include "transport/transport.h"

namespace quenda::tunnel::candidates {

// Throws std::invalid_argument unless `server` is "host:port" with a non-empty host and a
// decimal port of 1 to 65535: "STUN server \"x\": <why>" or "STUN server \"x\" must be
// host:port". Host names are not resolved here.
void check_stun_server(const std::string& server);

struct StunOptions {
  std::chrono::nanoseconds timeout{};  // budget of one query; zero or less: 2 s
  bool ipv6 = false;                   // also ask the servers' IPv6 addresses
  LogFunction log;                     // failures of single servers and targets
};

// Asks every configured server for the socket's reflexive address. handle() must be installed
// as the socket's packet handler; it never blocks.
class StunClient {
 public:
  StunClient(boost::asio::any_io_executor executor, transport::Socket& socket,
             std::vector<std::string> servers, StunOptions options);
  ~StunClient();
  StunClient(const StunClient&) = delete;
  StunClient& operator=(const StunClient&) = delete;

  // The packet handler: takes answers to transactions in flight from the address they asked.
  void handle(std::span<const std::uint8_t> datagram, const transport::Address& from);

  // One query of every server and, per server, its first IPv4 and (with ipv6) first IPv6
  // address at once, within the budget: the public reflexive addresses as "stun" candidates in
  // server order. Failures of a server or target are logged and leave it out; cancelling the
  // awaiting coroutine ends the query early with operation_aborted.
  boost::asio::awaitable<std::vector<Candidate>> query();

  // Ends every query in flight and waits until none sends any more.
  boost::asio::awaitable<void> close();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quenda::tunnel::candidates
