#include "transport/onion/tls_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "async/waiters.h"

namespace quenda::tunnel::transport::onion {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Address address_of(const tcp::endpoint& endpoint) {
  return unmapped(Address{endpoint.address(), endpoint.port()});
}

bool again(int result) { return result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED; }

}  // namespace

TlsConnection::TlsConnection(tcp::socket socket, std::shared_ptr<const identity::TlsConfig> config)
    : strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      config_(std::move(config)),
      session_(config_->new_session()) {
  error_code ignored;
  if (auto local = socket_.local_endpoint(ignored); !ignored) local_ = address_of(local);
  if (auto remote = socket_.remote_endpoint(ignored); !ignored) remote_ = address_of(remote);
  socket_.non_blocking(true, ignored);
  socket_.set_option(tcp::no_delay(true), ignored);
  // GnuTLS reads and writes the descriptor itself (with MSG_NOSIGNAL); a would-block comes back
  // as GNUTLS_E_AGAIN and Asio waits for readiness. The handshake's time is ours to limit.
  ::gnutls_transport_set_int(session_.get(), socket_.native_handle());
  ::gnutls_handshake_set_timeout(session_.get(), GNUTLS_INDEFINITE_TIMEOUT);
}

TlsConnection::~TlsConnection() {
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<void> TlsConnection::handshake(std::chrono::nanoseconds limit) {
  auto self = shared_from_this();
  // The timer closes the socket, which ends the readiness wait below; no awaitable operator.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(strand_);
  timer.expires_after(limit);
  timer.async_wait([self, timed_out](error_code error) {
    if (error) return;
    *timed_out = true;
    self->close_now(false, make_error_code(Errc::closed));
  });
  std::string failure;
  for (;;) {
    if (closed_) {
      failure = *timed_out ? "timed out" : "connection closed";
      break;
    }
    int result = ::gnutls_handshake(session_.get());
    if (result == GNUTLS_E_SUCCESS) break;
    if (!again(result)) {
      failure = ::gnutls_strerror(result);
      break;
    }
    auto wait = ::gnutls_record_get_direction(session_.get()) == 1 ? tcp::socket::wait_write
                                                                   : tcp::socket::wait_read;
    auto [waited] = co_await socket_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
    if (waited && !closed_) {
      failure = waited.message();
      break;
    }
  }
  timer.cancel();
  if (!failure.empty()) throw std::runtime_error("tls handshake: " + failure);
  handshaken_ = true;
}

void TlsConnection::read_some(asio::mutable_buffer buffer, Handler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
    self->try_read(buffer, std::move(handler));
  });
}

void TlsConnection::try_read(asio::mutable_buffer buffer, Handler handler) {
  if (closed_) return complete(std::move(handler), closed_, 0);
  if (buffer.size() == 0) return complete(std::move(handler), {}, 0);
  auto* at = static_cast<char*>(buffer.data());
  std::size_t got = 0;
  for (;;) {
    auto result = ::gnutls_record_recv(session_.get(), at + got, buffer.size() - got);
    if (result > 0) {
      got += static_cast<std::size_t>(result);
      // Take what GnuTLS already decrypted, without another wait.
      if (got < buffer.size() && ::gnutls_record_check_pending(session_.get()) > 0) continue;
      return complete(std::move(handler), {}, got);
    }
    if (got > 0) return complete(std::move(handler), {}, got);
    if (result == 0 || result == GNUTLS_E_PREMATURE_TERMINATION) {
      return complete(std::move(handler), asio::error::eof, 0);
    }
    if (!again(static_cast<int>(result))) {
      return complete(std::move(handler), asio::error::connection_reset, 0);
    }
    break;
  }
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this(), buffer,
                                                   handler = std::move(handler)](
                                                      error_code error) mutable {
                       if (error && !self->closed_) {
                         return self->complete(std::move(handler), error, 0);
                       }
                       self->try_read(buffer, std::move(handler));
                     }));
}

void TlsConnection::write_some(const std::vector<asio::const_buffer>& buffers, Handler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), buffers, handler = std::move(handler)]() mutable {
    self->try_write(std::move(buffers), 0, 0, std::move(handler));
  });
}

void TlsConnection::try_write(std::vector<asio::const_buffer> buffers, std::size_t offset,
                              std::size_t done, Handler handler) {
  // `offset` counts the bytes of the whole sequence already written, `done` those of this
  // operation: the same, kept apart for clarity of the resumption below.
  for (;;) {
    if (closed_) return complete(std::move(handler), closed_, 0);
    // The buffer and position `offset` falls in.
    std::size_t skip = offset;
    const asio::const_buffer* current = nullptr;
    for (const auto& buffer : buffers) {
      if (skip < buffer.size()) {
        current = &buffer;
        break;
      }
      skip -= buffer.size();
    }
    if (current == nullptr || done >= write_batch) return complete(std::move(handler), {}, done);
    const char* data = static_cast<const char*>(current->data()) + skip;
    std::size_t size = std::min(current->size() - skip, write_batch - done);
    // After GNUTLS_E_AGAIN GnuTLS holds the encrypted record and wants the same call again.
    auto result = ::gnutls_record_send(session_.get(), data, size);
    if (result > 0) {
      offset += static_cast<std::size_t>(result);
      done += static_cast<std::size_t>(result);
      continue;
    }
    if (!again(static_cast<int>(result))) {
      return complete(std::move(handler), done > 0 ? error_code{} : asio::error::connection_reset,
                      done);
    }
    socket_.async_wait(tcp::socket::wait_write,
                       asio::bind_executor(strand_, [self = shared_from_this(),
                                                     buffers = std::move(buffers), offset, done,
                                                     handler = std::move(handler)](
                                                        error_code error) mutable {
                         if (error && !self->closed_) {
                           return self->complete(std::move(handler), error, 0);
                         }
                         self->try_write(std::move(buffers), offset, done, std::move(handler));
                       }));
    return;
  }
}

void TlsConnection::complete(Handler handler, error_code error, std::size_t count) {
  async::detail::post_completion(strand_.get_inner_executor(), std::move(handler), error, count);
}

void TlsConnection::shutdown_send() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->closed_ || !self->handshaken_ || self->sent_bye_) return;
    self->sent_bye_ = true;
    // One try: the alert is a few bytes, which a socket with room takes at once; when it has
    // none the peer learns of the end when the connection closes.
    ::gnutls_bye(self->session_.get(), GNUTLS_SHUT_WR);
  });
}

void TlsConnection::close(bool graceful, error_code error) {
  asio::dispatch(strand_, [self = shared_from_this(), graceful, error] {
    self->close_now(graceful, error);
  });
}

void TlsConnection::close_now(bool graceful, error_code error) {
  if (closed_) return;
  closed_ = error ? error : make_error_code(Errc::closed);
  if (graceful && handshaken_ && !sent_bye_) {
    sent_bye_ = true;
    ::gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quenda::tunnel::transport::onion
