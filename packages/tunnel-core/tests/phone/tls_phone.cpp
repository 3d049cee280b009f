/*
 * Runs a GnuTLS client over a blocking loopback TCP socket and turns its results into strings and
 * flags. connect() opens the socket, attaches the session and drives the handshake; sending and
 * reading then work through that session. ended_ is the shared stop signal: a failed handshake, a
 * fatal send, the end of reading or close() sets it, after which sends and reads do nothing. Waits
 * poll the socket before reading, so that a limit can be kept.
 */
#include "phone/tls_phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quenda::tunnel::testing::phone {

namespace {

int wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd watched{fd, POLLIN, 0};
  // poll() takes a negative timeout as "wait for ever", so a limit already passed is raised to 0.
  return ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(0, limit.count())));
}

}  // namespace

int connect_silent(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the onion forward failed");
  }
  // Small writes leave at once instead of waiting to be joined with later ones.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool wait_tcp_closed(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (wait_readable(fd, left) <= 0) continue;
    auto got = ::recv(fd, scratch, sizeof scratch, 0);
    // Both an orderly end (0) and an error such as a reset (-1) count as closed; received bytes
    // are overwritten by the next turn.
    if (got <= 0) return true;
  }
}

std::unique_ptr<TlsPhone> TlsPhone::connect(std::uint16_t port, std::shared_ptr<PhoneKey> key,
                                            std::vector<std::string> protocols,
                                            std::chrono::milliseconds limit) {
  std::unique_ptr<TlsPhone> phone(new TlsPhone());
  // The descriptor goes straight into the object, so its destructor closes the socket if a later
  // step throws.
  phone->fd_ = connect_silent(port);
  phone->credentials_ = client_credentials({&key->certificate});
  phone->session_ = raw_client(phone->credentials_.get(), protocols);
  gnutls_session_t session = phone->session_.get();
  ::gnutls_transport_set_int(session, phone->fd_);
  ::gnutls_handshake_set_timeout(session, static_cast<unsigned>(limit.count()));
  int result = 0;
  do {
    result = ::gnutls_handshake(session);
  } while (result < 0 && ::gnutls_error_is_fatal(result) == 0);
  phone->handshaken_ = result == GNUTLS_E_SUCCESS;
  // Makes sends and reads return at once. wait_closed() looks at handshaken_ first, since this
  // flag does not say that the desktop closed the socket.
  if (!phone->handshaken_) phone->ended_ = true;
  return phone;
}

TlsPhone::~TlsPhone() {
  session_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsPhone::protocol() const {
  gnutls_datum_t selected{nullptr, 0};
  if (::gnutls_alpn_get_selected_protocol(session_.get(), &selected) != 0) return "";
  return {reinterpret_cast<const char*>(selected.data), selected.size};
}

void TlsPhone::send(std::string_view bytes) {
  while (!bytes.empty() && !ended_) {
    auto sent = ::gnutls_record_send(session_.get(), bytes.data(), bytes.size());
    // GnuTLS expects an interrupted send to be repeated with the same data, so nothing is removed
    // from the view yet.
    if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) continue;
    if (sent < 0) {
      ended_ = true;
      return;
    }
    // One call may take only part of the data: with records of at most 16384 bytes, 40000 bytes go
    // out as 16384, 16384 and 7232.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string TlsPhone::read_some(std::size_t most, std::chrono::milliseconds limit) {
  if (ended_ || !handshaken_) return "";
  // Bytes already decrypted sit inside the session, where poll() cannot see them, so the session
  // is asked before the socket.
  if (::gnutls_record_check_pending(session_.get()) == 0 && wait_readable(fd_, limit) <= 0) return "";
  std::string bytes(most, '\0');
  for (;;) {
    auto got = ::gnutls_record_recv(session_.get(), bytes.data(), bytes.size());
    if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
    // A close notification gives 0 and a failure a negative value. Both return "" like a timeout,
    // and only ended_ tells the caller which it was.
    if (got <= 0) {
      ended_ = true;
      return "";
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }
}

std::string TlsPhone::read(std::size_t count, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count && !ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    out += read_some(count - out.size(), left);
  }
  return out;
}

bool TlsPhone::wait_closed(std::chrono::milliseconds limit) {
  if (!handshaken_) return wait_tcp_closed(fd_, limit);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_some(1 << 16, left);
  }
  return true;
}

void TlsPhone::close() {
  // GNUTLS_SHUT_WR sends the notification without waiting for the desktop's own.
  if (handshaken_ && !ended_) ::gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
  ended_ = true;
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing the same number again, which by then could belong to another
  // file.
  fd_ = -1;
}

bool TlsPhone::update_keys() {
  if (ended_ || !handshaken_) return false;
  int result = 0;
  do {
    result = ::gnutls_session_key_update(session_.get(), GNUTLS_KU_PEER);
  } while (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED);
  return result == 0;
}

ByteSource TlsPhone::source() {
  // Both functions hold a bare pointer to this phone, so the source must not outlive it. The
  // second lets a reader tell the end from an empty read that timed out.
  return {[this](std::size_t most, std::chrono::milliseconds limit) {
            return read_some(most, limit);
          },
          [this] { return ended_; }};
}

std::optional<Reply> exchange(TlsPhone& phone, const std::string& request,
                              std::chrono::milliseconds limit) {
  phone.send(request);
  return read_reply(phone.source(), false, limit);
}

}  // namespace quenda::tunnel::testing::phone
