#define ENABLE_STRNATPMPERR
#include "transport/candidates/portmap/pmp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace quenda::tunnel::portmap {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint8_t address_answer = 128;
constexpr std::size_t address_answer_size = 12;
constexpr std::size_t mapping_answer_size = 16;

// Takes a waiting datagram too short for the answer it claims to be. libnatpmp reads such a one
// into its buffer as a whole answer, the missing bytes left from whatever came before.
bool dropped_short_datagram(int socket) {
  std::uint8_t head[mapping_answer_size];
  ssize_t size = ::recv(socket, head, sizeof head, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) return false;  // nothing waits: libnatpmp may send the request again
  std::size_t needed =
      size >= 2 && head[1] == address_answer ? address_answer_size : mapping_answer_size;
  if (static_cast<std::size_t>(size) >= needed) return false;
  (void)::recv(socket, head, sizeof head, MSG_DONTWAIT);
  return true;
}

}  // namespace

PmpAnswer read_pmp_answer(natpmp_t& session, const PmpExpect& expect) {
  PmpAnswer answer;
  if (dropped_short_datagram(session.s)) return answer;
  natpmpresp_t response{};
  errno = 0;
  int status = ::readnatpmpresponseorretry(&session, &response);
  if (status == NATPMP_TRYAGAIN) return answer;
  if (status == NATPMP_ERR_WRONGPACKETSOURCE) {
    answer.verdict = PmpVerdict::unrelated;
    return answer;
  }
  if (status < 0) {
    answer.verdict = PmpVerdict::refused;
    answer.error = status == NATPMP_ERR_RECVFROM && errno == ECONNREFUSED
                       ? "the gateway does not listen for NAT-PMP"
                       : ::strnatpmperr(status);
    return answer;
  }
  bool ours = expect.mapping ? response.type == NATPMP_RESPTYPE_UDPPORTMAPPING &&
                                   response.pnu.newportmapping.privateport == expect.port
                             : response.type == NATPMP_RESPTYPE_PUBLICADDRESS;
  if (!ours) {
    answer.verdict = PmpVerdict::unrelated;
    return answer;
  }
  answer.verdict = PmpVerdict::answered;
  if (expect.mapping) {
    answer.public_port = response.pnu.newportmapping.mappedpublicport;
    answer.lifetime = response.pnu.newportmapping.lifetime;
  } else {
    answer.external = ip::address_v4(ntohl(response.pnu.publicaddress.addr.s_addr));
  }
  return answer;
}

}  // namespace quenda::tunnel::portmap
