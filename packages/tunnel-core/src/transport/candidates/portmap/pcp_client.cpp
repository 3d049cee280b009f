// The PCP side of protocols.h: a UDP socket connected to the gateway's port 5351, the request
// sent at 0, 250 and 750 ms, and every datagram read against it until one answers it.
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <stdexcept>

#include "transport/candidates/portmap/protocols.h"

namespace quenda::tunnel::portmap {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::array resend_after{250ms, 500ms};

using Judge = std::function<PcpAnswer(std::span<const std::uint8_t>)>;
using Build = std::function<std::vector<std::uint8_t>(const ip::address_v4& client)>;

// Receives until a datagram that `judge` does not call unrelated. A gateway with nothing on the
// port refuses by ICMP, which the connected socket reports as a refused connection.
asio::awaitable<PcpAnswer> answer_to(ip::udp::socket& socket, const Judge& judge) {
  std::array<std::uint8_t, 1100> buffer;
  for (;;) {
    boost::system::error_code error;
    std::size_t got = co_await socket.async_receive(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::connection_refused) {
      PcpAnswer refused;
      refused.verdict = PcpVerdict::no_pcp;
      co_return refused;
    }
    if (error) throw boost::system::system_error(error);
    auto answer = judge(std::span<const std::uint8_t>(buffer.data(), got));
    if (answer.verdict != PcpVerdict::unrelated) co_return answer;
  }
}

asio::awaitable<PcpAnswer> exchange(const ip::address_v4& gateway, const Build& build,
                                    const Judge& judge, std::chrono::milliseconds patience) {
  auto executor = co_await asio::this_coro::executor;
  ip::udp::socket socket(executor, ip::udp::v4());
  socket.connect({gateway, gateway_port});
  auto request = build(socket.local_endpoint().address().to_v4());
  auto deadline = std::chrono::steady_clock::now() + patience;
  asio::steady_timer timer(executor);
  for (std::size_t sent = 0;; ++sent) {
    boost::system::error_code ignored;
    socket.send(asio::buffer(request), 0, ignored);  // a lost send is sent again
    auto next = sent < resend_after.size() ? std::chrono::steady_clock::now() + resend_after[sent]
                                           : deadline;
    timer.expires_at(std::min(next, deadline));
    auto woke = co_await (answer_to(socket, judge) || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 0) co_return std::get<0>(woke);
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("PCP: no answer");
  }
}

}  // namespace

asio::awaitable<Grant> pcp_map(ip::address_v4 gateway, PcpMapRequest request,
                               std::chrono::milliseconds patience) {
  // Named, not temporaries of the co_await expression: GCC 12 destroys those twice.
  Build build = [&request](const ip::address_v4& client) {
    request.client = client;
    return pcp_map_request(request);
  };
  Judge judge = [&request](std::span<const std::uint8_t> datagram) {
    return read_pcp_map_answer(datagram, request);
  };
  PcpAnswer answer = co_await exchange(gateway, build, judge, patience);
  if (answer.verdict == PcpVerdict::no_pcp) {
    throw std::runtime_error("PCP: the gateway speaks no PCP");
  }
  if (answer.verdict == PcpVerdict::refused) {
    throw std::runtime_error("PCP: " + pcp_result_text(answer.result));
  }
  co_return Grant{answer.external, answer.lifetime};
}

asio::awaitable<bool> pcp_answers(ip::address_v4 gateway, std::chrono::milliseconds patience) {
  try {
    Build build = [](const ip::address_v4& client) { return pcp_announce_request(client); };
    Judge judge = [](std::span<const std::uint8_t> datagram) {
      return read_pcp_announce_answer(datagram);
    };
    PcpAnswer answer = co_await exchange(gateway, build, judge, patience);
    co_return answer.verdict != PcpVerdict::no_pcp;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace quenda::tunnel::portmap
