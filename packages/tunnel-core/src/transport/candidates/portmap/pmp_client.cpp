// The NAT-PMP side of protocols.h: libnatpmp forced to the gateway, its socket connected to the
// gateway's port 5351 and watched by the executor, every answer judged by read_pmp_answer.
#define ENABLE_STRNATPMPERR
#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "transport/candidates/portmap/pmp.h"
#include "transport/candidates/portmap/protocols.h"

namespace quenda::tunnel::portmap {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

// One libnatpmp session with the gateway, its socket connected to the gateway's NAT-PMP port
// and watched by the executor.
class Session {
 public:
  Session(const asio::any_io_executor& executor, const ip::address_v4& gateway)
      : descriptor_(executor) {
    // Network order, as both libnatpmp and sockaddr_in want it.
    in_addr_t forced = htonl(gateway.to_uint());
    // The 1 tells libnatpmp to use the given gateway instead of looking up the default one itself.
    int status = ::initnatpmp(&state_, 1, forced);
    if (status < 0) {
      throw std::runtime_error(std::string("NAT-PMP: open a socket: ") + ::strnatpmperr(status));
    }
    open_ = true;
    // Connected here too, whatever libnatpmp did: only the gateway's port 5351 gets through.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(gateway_port);
    to.sin_addr.s_addr = forced;
    if (::connect(state_.s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error(std::string("NAT-PMP: connect to the gateway: ") +
                               std::strerror(errno));
    }
    // The descriptor is there only to wait for readability; reading and sending stay with
    // libnatpmp on the same socket.
    descriptor_.assign(state_.s);
  }
  ~Session() {
    // Must come before closenatpmp: a descriptor still assigned would close the same number a
    // second time when it is destroyed.
    descriptor_.release();  // libnatpmp closes its own socket
    if (open_) ::closenatpmp(&state_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends with `send` and waits for the answer to it until `deadline`.
  asio::awaitable<PmpAnswer> exchange(const std::function<int(natpmp_t*)>& send,
                                      const PmpExpect& expect,
                                      std::chrono::steady_clock::time_point deadline) {
    // Both `send` and `expect` are references used across suspensions, so the caller must keep
    // them alive until the exchange ends.
    if (int status = send(&state_); status < 0) {
      throw std::runtime_error(std::string("NAT-PMP: send: ") + ::strnatpmperr(status));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Read before waiting, on every pass: this takes an answer that is already there, and when
      // none is, it gives libnatpmp the chance to send the request again.
      PmpAnswer answer = read_pmp_answer(state_, expect);
      if (answer.verdict == PmpVerdict::answered) co_return answer;
      if (answer.verdict == PmpVerdict::refused) {
        throw std::runtime_error("NAT-PMP: " + answer.error);
      }
      if (answer.verdict == PmpVerdict::unrelated) {
        // Once libnatpmp has accepted a reply it no longer counts a request as pending, even if
        // the reply was not ours, so ours is sent anew before the next read.
        send(&state_);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      // Tested after the read, so an answer already waiting at the deadline still counts.
      if (now >= deadline) throw std::runtime_error("NAT-PMP: no answer");
      auto wait = deadline - now;
      timeval retry{};
      // Sleeps no longer than until libnatpmp's next retry: with 3 s left and a retry due in 250
      // ms the wait is 250 ms, and the read that follows sends the request again.
      if (::getnatpmprequesttimeout(&state_, &retry) == 0) {
        wait = std::min<std::chrono::steady_clock::duration>(
            wait, std::chrono::seconds(retry.tv_sec) + std::chrono::microseconds(retry.tv_usec));
      }
      timer.expires_after(wait);
      // Which of the two finished does not matter, since either way the loop reads again; the
      // other wait is cancelled.
      co_await (descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::use_awaitable) ||
                timer.async_wait(asio::use_awaitable));
    }
  }

 private:
  natpmp_t state_{};
  bool open_ = false;
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace

asio::awaitable<Grant> pmp_map(ip::address_v4 gateway, std::uint16_t port, std::uint16_t suggested,
                               std::uint32_t lifetime, std::chrono::milliseconds patience) {
  // One deadline for both exchanges: with a patience of 2 s, an address answer after 0.5 s leaves
  // 1.5 s for the mapping.
  auto deadline = std::chrono::steady_clock::now() + patience;
  Session session(co_await asio::this_coro::executor, gateway);
  // Named, not temporaries of the co_await expressions: GCC 12 destroys those twice.
  std::function<int(natpmp_t*)> ask_address = [](natpmp_t* state) {
    return ::sendpublicaddressrequest(state);
  };
  // Captures the parameters by reference, which holds because they live in this coroutine's frame
  // until it ends.
  std::function<int(natpmp_t*)> ask_mapping = [&](natpmp_t* state) {
    return ::sendnewportmappingrequest(state, NATPMP_PROTOCOL_UDP, port, suggested, lifetime);
  };
  PmpExpect address_answer{false, 0};
  PmpExpect mapping_answer{true, port};
  // One after the other, since a session tracks a single pending request. The address comes first
  // because a mapping answer does not contain it, and if this step throws, no mapping has been
  // asked for.
  PmpAnswer address = co_await session.exchange(ask_address, address_answer, deadline);
  PmpAnswer mapped = co_await session.exchange(ask_mapping, mapping_answer, deadline);
  // A deletion may well come back with port and lifetime 0, so only a real request is held to
  // this.
  if (lifetime != 0 && (mapped.public_port == 0 || mapped.lifetime == 0)) {
    throw std::runtime_error("NAT-PMP: the gateway granted no usable mapping");
  }
  // Joins the two answers: the address from the first, the port and lifetime from the second.
  co_return Grant{{address.external, mapped.public_port}, mapped.lifetime};
}

asio::awaitable<bool> pmp_answers(ip::address_v4 gateway, std::chrono::milliseconds patience) {
  try {
    Session session(co_await asio::this_coro::executor, gateway);
    std::function<int(natpmp_t*)> ask = [](natpmp_t* state) {
      return ::sendpublicaddressrequest(state);
    };
    PmpExpect answer{false, 0};
    auto deadline = std::chrono::steady_clock::now() + patience;
    // The address itself is not needed: returning without a throw already means the gateway
    // answered.
    co_await session.exchange(ask, answer, deadline);
    co_return true;
  } catch (const std::runtime_error&) {
    // No answer, a refusal and a socket that could not be set up all end here as false.
    co_return false;
  }
}

}  // namespace quenda::tunnel::portmap
