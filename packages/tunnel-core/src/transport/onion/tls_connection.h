// TLS 1.3 over one TCP connection. GnuTLS reads and writes through buffers of the connection's
// own: its pull side takes bytes from an input buffer that one recv fills with many records at
// once, its push side appends whole records to an output buffer that one send empties, so a
// bulk transfer costs a system call per batch of records where GnuTLS on the bare socket makes
// two per record it reads and one per record it writes. Asio waits for readiness in between.
// Everything that touches the GnuTLS session, the buffers or the socket runs on the
// connection's strand, so one read and one write may be outstanding at once from any threads.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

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

  // One read into `buffer` of what has arrived, as many records as it holds, or one write of up
  // to `write_batch` bytes of `buffers`, complete once the socket took all of it. The handler
  // runs on its own executor, never inside the call. The peer's close notification or a dropped
  // connection reads as eof, after the bytes that came before it. After close() every operation
  // fails with the error close() was given.
  void read_some(boost::asio::mutable_buffer buffer, Handler handler);
  void write_some(std::vector<boost::asio::const_buffer> buffers, Handler handler);

  // Sends the close notification after what was written: the peer reads the end after it.
  void shutdown_send();
  // Ends the connection: with `graceful`, the close notification goes first. Later operations
  // fail with `error`; later calls do nothing.
  void close(bool graceful, error_code error);

  boost::asio::any_io_executor get_executor() const { return strand_; }
  Address local_addr() const { return local_; }
  Address remote_addr() const { return remote_; }

 private:
  // GnuTLS's transport, called on the strand from within the session's calls.
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int milliseconds);
  static ssize_t push(gnutls_transport_ptr_t self, const giovec_t* pieces, int count);

  void try_read(boost::asio::mutable_buffer buffer, Handler handler);
  void start_write(std::vector<boost::asio::const_buffer> buffers, Handler handler);
  // Sends what the output buffer holds until it is empty (no error), the socket is full
  // (would_block) or the connection failed.
  error_code send_output();
  // Sends the output buffer, waiting for room as often as it takes; the write under way
  // completes when the buffer is empty. One wait at a time: a flush asked for during a wait
  // goes on from that wait.
  void flush();
  boost::asio::awaitable<error_code> flush_handshake();
  void finish_write(error_code error);
  void complete(Handler handler, error_code error, std::size_t count);
  void close_now(bool graceful, error_code error);

  struct Write {
    std::size_t count = 0;  // plaintext bytes the records in the output buffer carry
    Handler handler;
  };

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const identity::TlsConfig> config_;
  identity::gnutls::Session session_;
  Address local_;
  Address remote_;
  // On the strand.
  std::vector<char> input_;  // bytes received, not yet taken by GnuTLS: [input_at_, input_end_)
  std::size_t input_at_ = 0;
  std::size_t input_end_ = 0;
  std::vector<char> output_;  // records written, not yet sent: from output_sent_ on
  std::size_t output_sent_ = 0;
  bool flush_waiting_ = false;  // a wait for room in the socket is under way
  std::optional<Write> writing_;
  bool handshaken_ = false;
  bool sent_bye_ = false;
  error_code closed_;  // set once closed
};

// The most bytes one write takes.
inline constexpr std::size_t write_batch = 256 * 1024;
// The most bytes one receive from the socket takes.
inline constexpr std::size_t read_batch = 64 * 1024;

}  // namespace quenda::tunnel::transport::onion
