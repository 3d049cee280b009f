#include "transport/onion/tls_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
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
      session_(config_->new_session()),
      input_(read_batch) {
  error_code ignored;
  if (auto local = socket_.local_endpoint(ignored); !ignored) local_ = address_of(local);
  if (auto remote = socket_.remote_endpoint(ignored); !ignored) remote_ = address_of(remote);
  socket_.non_blocking(true, ignored);
  socket_.set_option(tcp::no_delay(true), ignored);
  // A would-block of the socket comes back from GnuTLS as GNUTLS_E_AGAIN and Asio waits for
  // readiness. The handshake's time is ours to limit.
  ::gnutls_transport_set_ptr(session_.get(), this);
  ::gnutls_transport_set_pull_function(session_.get(), &TlsConnection::pull);
  ::gnutls_transport_set_pull_timeout_function(session_.get(), &TlsConnection::pull_timeout);
  ::gnutls_transport_set_vec_push_function(session_.get(), &TlsConnection::push);
  ::gnutls_handshake_set_timeout(session_.get(), GNUTLS_INDEFINITE_TIMEOUT);
}

TlsConnection::~TlsConnection() {
  error_code ignored;
  socket_.close(ignored);
}

ssize_t TlsConnection::pull(gnutls_transport_ptr_t pointer, void* data, std::size_t size) {
  auto& self = *static_cast<TlsConnection*>(pointer);
  if (self.input_at_ == self.input_end_) {
    ssize_t got = 0;
    do {
      got = ::recv(self.socket_.native_handle(), self.input_.data(), self.input_.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      ::gnutls_transport_set_errno(self.session_.get(), errno == EWOULDBLOCK ? EAGAIN : errno);
      return -1;
    }
    self.input_at_ = 0;
    self.input_end_ = static_cast<std::size_t>(got);
    if (got == 0) return 0;
  }
  std::size_t count = std::min(size, self.input_end_ - self.input_at_);
  std::memcpy(data, self.input_.data() + self.input_at_, count);
  self.input_at_ += count;
  return static_cast<ssize_t>(count);
}

int TlsConnection::pull_timeout(gnutls_transport_ptr_t pointer, unsigned int milliseconds) {
  auto& self = *static_cast<TlsConnection*>(pointer);
  if (self.input_at_ < self.input_end_) return 1;
  // GnuTLS asks this only under timeouts of its own, which these sessions never set; the
  // answer follows its rules all the same.
  pollfd watched{self.socket_.native_handle(), POLLIN, 0};
  int wait = milliseconds == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(milliseconds);
  int ready = ::poll(&watched, 1, wait);
  if (ready < 0) ::gnutls_transport_set_errno(self.session_.get(), errno);
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

ssize_t TlsConnection::push(gnutls_transport_ptr_t pointer, const giovec_t* pieces, int count) {
  // Never refuses: the write that produced the records sends them, and waits for room itself.
  auto& self = *static_cast<TlsConnection*>(pointer);
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const char*>(pieces[i].iov_base);
    self.output_.insert(self.output_.end(), bytes, bytes + pieces[i].iov_len);
    total += pieces[i].iov_len;
  }
  return static_cast<ssize_t>(total);
}

error_code TlsConnection::send_output() {
  while (output_sent_ < output_.size()) {
    auto sent = ::send(socket_.native_handle(), output_.data() + output_sent_,
                       output_.size() - output_sent_, MSG_NOSIGNAL);
    if (sent >= 0) {
      output_sent_ += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    error_code failure(errno, boost::system::system_category());
    // Nothing more reaches the peer; what is left would only grow.
    output_.clear();
    output_sent_ = 0;
    return failure;
  }
  output_.clear();
  output_sent_ = 0;
  return {};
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
    if (result != GNUTLS_E_SUCCESS && !again(result)) {
      failure = ::gnutls_strerror(result);
      send_output();  // the alert telling the peer why, if the socket takes it at once
      break;
    }
    // Writes never block GnuTLS, so it only ever waits to read: what it wrote goes out first.
    if (auto sending = co_await flush_handshake(); sending && !closed_) {
      failure = sending.message();
      break;
    }
    if (closed_) continue;
    if (result == GNUTLS_E_SUCCESS) break;
    auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (waited && !closed_) {
      failure = waited.message();
      break;
    }
  }
  timer.cancel();
  if (!failure.empty()) throw std::runtime_error("tls handshake: " + failure);
  handshaken_ = true;
}

asio::awaitable<error_code> TlsConnection::flush_handshake() {
  for (;;) {
    auto sending = send_output();
    if (sending != asio::error::would_block) co_return sending;
    auto [waited] = co_await socket_.async_wait(tcp::socket::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
    if (waited) co_return waited;
  }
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
  error_code failure;
  // Every record that has arrived, until the buffer is full: one completion for all of them.
  while (got < buffer.size()) {
    auto result = ::gnutls_record_recv(session_.get(), at + got, buffer.size() - got);
    if (result > 0) {
      got += static_cast<std::size_t>(result);
      continue;
    }
    if (result == 0 || result == GNUTLS_E_PREMATURE_TERMINATION) {
      failure = asio::error::eof;
    } else if (!again(static_cast<int>(result))) {
      failure = asio::error::connection_reset;
    }
    break;
  }
  // Whatever GnuTLS wrote while it read goes out now rather than with the next write.
  if (output_sent_ < output_.size()) flush();
  // A failure after some bytes shows on the next read, which GnuTLS answers the same way.
  if (got > 0) return complete(std::move(handler), {}, got);
  if (failure) return complete(std::move(handler), failure, 0);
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

void TlsConnection::write_some(std::vector<asio::const_buffer> buffers, Handler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), buffers = std::move(buffers),
                           handler = std::move(handler)]() mutable {
    self->start_write(std::move(buffers), std::move(handler));
  });
}

void TlsConnection::start_write(std::vector<asio::const_buffer> buffers, Handler handler) {
  if (closed_) return complete(std::move(handler), closed_, 0);
  // All of the batch becomes records in the output buffer, then goes out in as few sends as the
  // socket allows.
  std::size_t count = 0;
  bool failed = false;
  for (std::size_t i = 0; i < buffers.size() && count < write_batch && !failed; ++i) {
    const char* data = static_cast<const char*>(buffers[i].data());
    std::size_t left = std::min(buffers[i].size(), write_batch - count);
    while (left > 0) {
      // GnuTLS cuts the bytes into records of its largest size and pushes each at once.
      auto result = ::gnutls_record_send(session_.get(), data, left);
      if (result <= 0) {
        failed = true;
        break;
      }
      data += result;
      left -= static_cast<std::size_t>(result);
      count += static_cast<std::size_t>(result);
    }
  }
  // Records made before a failure still go out, and count.
  if (count == 0) {
    return complete(std::move(handler), failed ? asio::error::connection_reset : error_code{}, 0);
  }
  writing_ = Write{count, std::move(handler)};
  flush();
}

void TlsConnection::flush() {
  if (flush_waiting_) return;
  if (closed_) return finish_write(closed_);
  auto sending = send_output();
  if (sending != asio::error::would_block) return finish_write(sending);
  flush_waiting_ = true;
  socket_.async_wait(tcp::socket::wait_write,
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code error) {
                       self->flush_waiting_ = false;
                       if (error && !self->closed_) return self->finish_write(error);
                       self->flush();
                     }));
}

void TlsConnection::finish_write(error_code error) {
  if (!writing_) return;
  auto write = std::move(*writing_);
  writing_.reset();
  complete(std::move(write.handler), error, error ? 0 : write.count);
}

void TlsConnection::complete(Handler handler, error_code error, std::size_t count) {
  // Deferred rather than posted: the handler is a continuation of what this thread is doing,
  // which Asio runs on the same thread after it instead of waking another one for it. The bytes
  // just read are still in this processor's cache, and no thread sleeps or wakes per operation.
  auto executor = strand_.get_inner_executor();
  asio::defer(executor, [executor, handler = std::move(handler), error, count]() mutable {
    auto target = asio::get_associated_executor(handler, executor);
    asio::dispatch(target, asio::append(std::move(handler), error, count));
  });
}

void TlsConnection::shutdown_send() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->closed_ || !self->handshaken_ || self->sent_bye_) return;
    self->sent_bye_ = true;
    // The alert joins the output after the records before it and goes out as they do.
    ::gnutls_bye(self->session_.get(), GNUTLS_SHUT_WR);
    self->flush();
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
    // One try: the alert is a few bytes, which a socket with room takes at once; when it has
    // none the peer learns of the end when the connection closes.
    ::gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
    send_output();
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quenda::tunnel::transport::onion
