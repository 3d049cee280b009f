// TLS 1.3 over one TCP connection, with GnuTLS reading and writing the socket itself in
// non-blocking mode and Asio waiting for readiness between its tries. Everything that touches
// the GnuTLS session or the socket runs on the connection's strand, so one read and one write
// may be outstanding at once from any threads.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>

#include "identity/tls.h"
#include "transport/address.h"
#include "transport/error.h"

namespace quenda::tunnel::transport::onion {

class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
 public:
  using Handler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;

  // Takes the connected `socket` over; nothing is sent before handshake().
  TlsConnection(boost::asio::ip::tcp::socket socket,
                std::shared_ptr<const identity::TlsConfig> config);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Runs the handshake of the configuration's side to its end within `limit`; the awaiting
  // coroutine must run on get_executor(). Throws
  // std::runtime_error "tls handshake: <why>" (GnuTLS's text, or "timed out", or "connection
  // closed" after close()).
  boost::asio::awaitable<void> handshake(std::chrono::nanoseconds limit);

  // The session of a finished handshake, for the peer check.
  gnutls_session_t session() const noexcept { return session_.get(); }

  // One read into the first buffer (more while GnuTLS holds decrypted bytes) or one write of
  // up to `write_batch` bytes of `buffers`; the handler runs on its own executor, never inside
  // the call. The peer's close notification or a dropped connection reads as eof. After close()
  // every operation fails with `closed_with`.
  void read_some(boost::asio::mutable_buffer buffer, Handler handler);
  void write_some(const std::vector<boost::asio::const_buffer>& buffers, Handler handler);

  // Sends the close notification: the peer reads the end after what was written.
  void shutdown_send();
  // Ends the connection: with `graceful`, the close notification goes first. Later operations
  // fail with `error`; later calls do nothing.
  void close(bool graceful, error_code error);

  boost::asio::any_io_executor get_executor() const { return strand_; }
  Address local_addr() const { return local_; }
  Address remote_addr() const { return remote_; }

 private:
  void try_read(boost::asio::mutable_buffer buffer, Handler handler);
  void try_write(std::vector<boost::asio::const_buffer> buffers, std::size_t offset,
                 std::size_t done, Handler handler);
  void complete(Handler handler, error_code error, std::size_t count);
  void close_now(bool graceful, error_code error);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const identity::TlsConfig> config_;
  identity::gnutls::Session session_;
  Address local_;
  Address remote_;
  // On the strand.
  bool handshaken_ = false;
  bool sent_bye_ = false;
  error_code closed_;  // set once closed
};

// The most bytes one write takes.
inline constexpr std::size_t write_batch = 256 * 1024;

}  // namespace quenda::tunnel::transport::onion
