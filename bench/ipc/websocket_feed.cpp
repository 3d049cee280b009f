/*
 * Serves prepared bytes over WebSocket from one background thread. run accepts connections one
 * after another, and serve_one answers requests until the page closes or an error ends the
 * connection. The owner sets the stream and reads the error under the mutex, while stopping is
 * atomic so the server checks it without the lock. The constructor starts listening before it
 * starts the thread, and the destructor joins the thread before closing the socket.
 */
#include "websocket_feed.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct WebSocketFeed::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::span<const std::uint8_t> stream;
  std::size_t message_size = 64 * 1024;
  std::string error;

  void fail(const std::string& what) {
    std::lock_guard lock(mutex);
    if (error.empty()) error = what;
  }

  void serve_one(tcp::socket socket) {
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    // One frame per message, as a terminal reader would hand its chunks on.
    ws.auto_fragment(false);
    ws.accept();
    beast::flat_buffer request;
    for (;;) {
      // read appends to the buffer, so without this a second "go" would arrive as "gogo" and be
      // ignored.
      request.clear();
      beast::error_code ec;
      ws.read(request, ec);
      if (ec == beast::websocket::error::closed) return;
      if (ec) throw beast::system_error(ec);
      if (beast::buffers_to_string(request.data()) != "go") continue;
      std::span<const std::uint8_t> bytes;
      std::size_t size;
      {
        // Only the span and size are copied, so the lock is not held during the blocking writes; a
        // set_stream meanwhile affects the next request.
        std::lock_guard lock(mutex);
        bytes = stream;
        size = message_size;
      }
      ws.binary(true);
      // size must be above zero, being the step. A 150 KiB stream at 64 KiB goes out as messages
      // of 64, 64 and 22 KiB.
      for (std::size_t offset = 0; offset < bytes.size(); offset += size) {
        const std::size_t n = std::min(size, bytes.size() - offset);
        ws.write(asio::buffer(bytes.data() + offset, n));
      }
      // The message type stays set for later writes, so each answer switches to binary and back.
      ws.text(true);
      ws.write(asio::buffer(std::string_view("end")));
    }
  }

  void run() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Checked before ec, since the destructor's shutdown makes accept fail and that must not be
      // recorded as an error.
      if (stopping) return;
      if (ec) {
        fail("accepting a WebSocket connection failed: " + ec.message());
        return;
      }
      // A broken connection ends that page's run; the page sees it and reports its own failure.
      try {
        serve_one(std::move(socket));
      } catch (const std::exception& e) {
        fail(std::string("WebSocket connection failed: ") + e.what());
      }
    }
  }
};

WebSocketFeed::WebSocketFeed() : impl_(std::make_unique<Impl>()) {
  try {
    // Port 0 lets the system choose a free port, which port() reads back.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(loopback.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(loopback);
    impl_->acceptor.listen();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot listen for the page's WebSocket on 127.0.0.1: ") + e.what());
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

WebSocketFeed::~WebSocketFeed() {
  // Shutting the listening socket down is what wakes a blocking accept on another thread; the
  // socket itself is closed only once that thread is done with it.
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t WebSocketFeed::port() const { return impl_->acceptor.local_endpoint().port(); }

void WebSocketFeed::set_stream(std::span<const std::uint8_t> bytes, std::size_t message_size) {
  std::lock_guard lock(impl_->mutex);
  impl_->stream = bytes;
  impl_->message_size = message_size;
}

std::string WebSocketFeed::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

}  // namespace bench
