// libFuzzer target: arbitrary datagrams from the gateway read through libnatpmp as answers to the
// port mapper's NAT-PMP requests. The gateway's side is a loopback socket of the target's own in
// place of libnatpmp's socket, so every input really goes through libnatpmp's reading. An
// answer taken for a mapping is for our port; nothing reads as an answer to another request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "transport/candidates/portmap/pmp.h"

namespace portmap = quenda::tunnel::portmap;

namespace {

struct Pair {
  natpmp_t session{};
  int gateway = -1;
  bool ready = false;

  Pair() {
    if (::initnatpmp(&session, 1, htonl(INADDR_LOOPBACK)) < 0) return;
    ::close(session.s);
    int ours = bound();
    gateway = bound();
    if (ours < 0 || gateway < 0 || !join(ours, gateway) || !join(gateway, ours)) return;
    session.s = ours;
    ready = true;
  }

  static int bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
  }
  static bool join(int from, int to) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(to, reinterpret_cast<sockaddr*>(&address), &size);
    return ::connect(from, reinterpret_cast<sockaddr*>(&address), size) == 0;
  }
  void drain(int fd) {
    char buffer[2048];
    while (::recv(fd, buffer, sizeof buffer, 0) >= 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair pair;
  if (!pair.ready || size == 0) return 0;
  pair.drain(pair.session.s);
  portmap::PmpExpect expect{(data[0] & 1) != 0, 4740};
  int sent = expect.mapping ? ::sendnewportmappingrequest(&pair.session, NATPMP_PROTOCOL_UDP,
                                                          expect.port, 0, 7200)
                            : ::sendpublicaddressrequest(&pair.session);
  if (sent < 0) return 0;
  pair.drain(pair.gateway);
  ::send(pair.gateway, data + 1, size - 1, 0);
  auto answer = portmap::read_pmp_answer(pair.session, expect);
  if (answer.verdict == portmap::PmpVerdict::answered) {
    if (size < 1 + 8 || data[1] != 0) std::abort();
    if (expect.mapping && (size < 1 + 16 || data[2] != 129 ||
                           ((data[9] << 8) | data[10]) != expect.port)) {
      std::abort();
    }
    if (!expect.mapping && (size < 1 + 12 || data[2] != 128)) std::abort();
  }
  return 0;
}
