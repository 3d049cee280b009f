// A loopback HTTP server that stands in for the usage endpoints: it records each request (target
// and header fields) and writes back the bytes its handler gives, then closes the connection. With
// a certificate it speaks HTTPS through GnuTLS; the certificate is made here, for 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenda::notch::testing {

// The method and any body are not kept, only what the tests look at.
struct Request {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // The value of the first field named `name`, in any letter case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
      // The sizes are compared first because std::equal reads as many characters from `name` as
      // the field has; a longer field would run past its end.
      if (field.size() == name.size() &&
          std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// A whole HTTP/1.1 answer with its Content-Length.
inline std::string http_answer(int status, std::string_view body, std::string_view extra_headers = "") {
  // Each line in `extra_headers` must end with its own "\r\n", or it would run into
  // Content-Length. The length counts bytes: a body of "{}" gives 2. Connection: close fits the
  // server, which answers one request per connection.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A self-signed certificate for the address 127.0.0.1, with its key, both PEM.
struct TestCertificate {
  std::string certificate;
  std::string key;

  static TestCertificate make() {
    // Every GnuTLS call goes through check, so the first failing step throws and no half-made
    // certificate is returned.
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    check(gnutls_x509_privkey_init(&key));
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
    check(gnutls_x509_crt_init(&crt));
    check(gnutls_x509_crt_set_version(crt, 3));
    const unsigned char serial[] = {0x2a};
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial));
    const std::time_t now = std::time(nullptr);
    // Valid from an hour ago until a day from now, so a certificate made this instant is not taken
    // as not yet valid.
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600));
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400));
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "127.0.0.1", 9));
    const unsigned char loopback[] = {127, 0, 0, 1};
    // A client that connects by address compares it with this entry and not with the common name.
    // The entry holds the four raw bytes, not the text.
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback, GNUTLS_FSAN_SET));
    // Marked as an authority with no limit on the chain length, together with the right to sign
    // certificates below, so a client can be given this same certificate as the one it trusts.
    check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1));
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN));
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0));
    check(gnutls_x509_crt_set_key(crt, key));
    // Issuer and subject are the same certificate, which makes it self-signed. Signing comes last
    // because the signature covers everything set above.
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0));
    TestCertificate made;
    gnutls_datum_t pem;
    // The export allocates the bytes, so they are copied into the string and freed before `pem` is
    // used again for the key.
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem));
    made.certificate.assign(reinterpret_cast<char*>(pem.data), pem.size);
    gnutls_free(pem.data);
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &pem));
    made.key.assign(reinterpret_cast<char*>(pem.data), pem.size);
    gnutls_free(pem.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return made;
  }

  // GnuTLS reports errors as negative numbers; zero and positive results pass.
  static void check(int result) {
    if (result < 0) throw std::runtime_error(std::string("gnutls: ") + gnutls_strerror(result));
  }
};

// One thread accepts and each connection gets a thread of its own, so the handler can run several
// times at once and must guard whatever it shares with the test. The server works from
// construction until destruction, with no separate start or stop.
class UsageServer {
 public:
  // Gives the bytes to write back for a request; runs on the connection's own thread and may
  // block there (a stall, or an answer held while the test looks at the client).
  using Handler = std::function<std::string(const Request&)>;

  explicit UsageServer(Handler handler, const TestCertificate* tls = nullptr) : handler_(std::move(handler)) {
    if (tls != nullptr) {
      TestCertificate::check(gnutls_certificate_allocate_credentials(&credentials_));
      // The GnuTLS type has no const pointer, hence the casts; the bytes are only read. From here
      // on, a non-null credentials_ is what makes base() and serve() choose HTTPS.
      const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls->certificate.data())),
                                static_cast<unsigned>(tls->certificate.size())};
      const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls->key.data())),
                               static_cast<unsigned>(tls->key.size())};
      TestCertificate::check(gnutls_certificate_set_x509_key_mem(credentials_, &cert, &key, GNUTLS_X509_FMT_PEM));
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0, so the system picks a free one and getsockname reads it back; tests
    // running side by side do not collide. Listening starts before the constructor returns, so a
    // client can connect at once.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("loopback listener");
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because the thread uses the listener and the pipe, and because a throw after
    // this point would destroy a running thread object and end the program.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~UsageServer() {
    // One byte in the pipe wakes the acceptor. It has to be joined first, since it may still add
    // to connections_; only then can the connections be joined, and after them the descriptors and
    // credentials released. A handler that is still blocked holds up this destructor, so a test
    // must let it go beforehand.
    [[maybe_unused]] ssize_t written = ::write(wake_[1], "x", 1);
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  }

  UsageServer(const UsageServer&) = delete;
  UsageServer& operator=(const UsageServer&) = delete;

  // The address is written as digits because the certificate is made for exactly that.
  std::string base() const { return std::string(credentials_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Returns a copy made under the lock, since connection threads may add requests while the caller
  // looks at the result.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  // One side of a connection, plain or TLS.
  struct Stream {
    int fd;
    gnutls_session_t session = nullptr;

    // Positive is a number of bytes, zero means the client has closed, and negative is an error.
    ssize_t read(char* buffer, std::size_t size) {
      if (session == nullptr) return ::recv(fd, buffer, size, 0);
      ssize_t got;
      do got = gnutls_record_recv(session, buffer, size);
      while (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED);
      return got;
    }
    void write(std::string_view bytes) {
      // One call may take only part of the bytes, so the rest is sent again from where it stopped:
      // of six bytes with four taken, two remain. An empty answer sends nothing, and the client
      // just sees the connection close.
      while (!bytes.empty()) {
        ssize_t put;
        // When the client has already gone, MSG_NOSIGNAL turns the signal that would end the test
        // program into an ordinary error.
        if (session == nullptr) put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        else do put = gnutls_record_send(session, bytes.data(), bytes.size());
          while (put == GNUTLS_E_AGAIN || put == GNUTLS_E_INTERRUPTED);
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(put));
      }
    }
  };

  static ssize_t push_without_sigpipe(gnutls_transport_ptr_t fd, const void* data, std::size_t size) {
    // GnuTLS hands back the descriptor inside a pointer value, so it is turned into a number
    // again. This gives TLS connections the same protection from the signal as plain ones.
    return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), data, size, MSG_NOSIGNAL);
  }

  void accept_loop() {
    while (true) {
      // Waits without a time limit for either a client or the destructor's byte.
      pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) continue;
      // Looked at before the listener, so stopping wins over a client that is still waiting.
      if (watched[1].revents != 0) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // A plain connection that sends nothing for 30 seconds ends with a read error, so it cannot
    // hold its thread for good.
    timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    Stream stream{fd};
    if (credentials_ != nullptr) {
      gnutls_init(&stream.session, GNUTLS_SERVER);
      gnutls_set_default_priority(stream.session);
      gnutls_credentials_set(stream.session, GNUTLS_CRD_CERTIFICATE, credentials_);
      gnutls_transport_set_int(stream.session, fd);
      gnutls_transport_set_push_function(stream.session, push_without_sigpipe);
      int result;
      do result = gnutls_handshake(stream.session);
      while (result < 0 && !gnutls_error_is_fatal(result));
      // A client that refuses the certificate ends here, so it does not appear in requests().
      if (result < 0) {
        gnutls_deinit(stream.session);
        ::close(fd);
        return;
      }
    }
    std::string received;
    char buffer[4096];
    // The end of the header may be split between two reads, so the search covers everything
    // received so far.
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = stream.read(buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    if (received.find("\r\n\r\n") != std::string::npos) {
      Request request = parse_request(received);
      {
        // Recorded before the handler runs and with the lock already released, so a test can see
        // the request while its answer is still being held back.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      stream.write(handler_(request));
    }
    if (stream.session != nullptr) {
      // Sends the closing notice without waiting for the client's, so a silent client does not
      // delay the end.
      gnutls_bye(stream.session, GNUTLS_SHUT_WR);
      gnutls_deinit(stream.session);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  static Request parse_request(std::string_view text) {
    Request request;
    text = text.substr(0, text.find("\r\n\r\n"));
    const std::size_t line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    const std::size_t space = line.find(' ');
    // The target lies between the first and the last space. In "GET /usage?x=1 HTTP/1.1" these are
    // at 3 and 14, so ten characters are taken from 4.
    request.target = std::string(line.substr(space + 1, line.rfind(' ') - space - 1));
    // A request with no header fields has no line end left after the cut above, and adding 2 to
    // npos would wrap round to 1.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view field = rest.substr(0, end);
      const std::size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
      }
      // The last field has no line end, because the text was cut at the blank line.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    return request;
  }

  Handler handler_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Read end first, write end second.
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched only by the acceptor until it has ended
  // Guards requests_ alone; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace quenda::notch::testing
