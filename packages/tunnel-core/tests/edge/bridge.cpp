/*
 * Serves the WebSocket end of the edge tests with blocking sockets. One thread accepts connections
 * and gives each a thread of its own, which reads one upgrade request, records it, then refuses it
 * or echoes frames until a side ends. One mutex guards the recorded requests, the sockets, the
 * open count and the first frame, and a condition variable wakes tests that wait for requests.
 * Teardown stops and joins the accept thread first, so no connection thread is added while the
 * rest are being joined.
 */
#include "edge/bridge.h"

#include <gnutls/crypto.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "phone/http.h"

namespace quenda::tunnel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Packs three bytes into 24 bits and writes them as four characters. A 20-byte digest makes seven
// groups, the last with two bytes, so 28 characters ending in one '='.
std::string base64(const unsigned char* bytes, std::size_t size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t chunk = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < size) chunk |= std::uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < size) chunk |= bytes[i + 2];
    out.push_back(alphabet[(chunk >> 18) & 63]);
    out.push_back(alphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < size ? alphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? alphabet[chunk & 63] : '=');
  }
  return out;
}

// The WebSocket handshake proof: SHA-1 over the client's key and the protocol's fixed text, in
// base64. A client drops the connection if it differs.
std::string accept_key(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  ::gnutls_hash_fast(GNUTLS_DIG_SHA1, text.data(), text.size(), digest);
  return base64(digest, sizeof digest);
}

}  // namespace

// A header sent twice gives two entries, so tests can tell a repeat from a single value.
std::vector<std::string> Upgrade::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) found.push_back(value);
  }
  return found;
}

// Port 0 makes the system pick a free port, which is read back before the thread starts.
StandInBridge::StandInBridge() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

StandInBridge::~StandInBridge() {
  // Set before the wake-up connection, so the accept that it ends sees the flag and returns.
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Wakes the accept with a connection of its own.
  try {
    tcp::socket poke(context_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
  } catch (...) {
  }
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutdown makes blocked reads return. The joins below run without the lock, as those threads
    // may still need it to finish.
    for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
  for (auto& thread : threads_) thread.join();
}

std::string StandInBridge::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Stays in force for later upgrades; an empty string adds nothing to the 101.
void StandInBridge::send_with_switch(std::string frame_bytes) {
  std::lock_guard lock(mutex_);
  with_switch_ = std::move(frame_bytes);
}

std::vector<Upgrade> StandInBridge::upgrades() {
  std::lock_guard lock(mutex_);
  return upgrades_;
}

int StandInBridge::open() {
  std::lock_guard lock(mutex_);
  return open_;
}

bool StandInBridge::wait_upgrades(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return upgrades_.size() >= count; });
}

void StandInBridge::accept_loop() {
  for (;;) {
    tcp::socket socket(context_);
    boost::system::error_code failure;
    acceptor_.accept(socket, failure);
    if (failure || stopping_) return;
    std::lock_guard lock(mutex_);
    threads_.emplace_back(
        [this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
  }
}

void StandInBridge::serve(tcp::socket raw) {
  // Shared with the list so the destructor can shut down a socket this thread is blocked on.
  auto socket = std::make_shared<tcp::socket>(std::move(raw));
  {
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
  }
  boost::system::error_code failure;
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::read(*socket, buffer, request, failure);
  if (failure) return;
  Upgrade upgrade;
  upgrade.target = std::string(request.target());
  for (const auto& field : request) {
    upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  std::string first;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer goes out, so a test holding the reply finds its request here.
    upgrades_.push_back(upgrade);
    first = with_switch_;
  }
  changed_.notify_all();
  if (refuse_) {
    http::response<http::string_body> refusal(http::status::forbidden, 11);
    refusal.set(http::field::content_type, "text/plain; charset=utf-8");
    refusal.body() = "Credencial da ponte recusada.";
    refusal.prepare_payload();
    http::write(*socket, refusal, failure);
    socket->shutdown(tcp::socket::shutdown_both, failure);
    return;
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept_key(request[http::field::sec_websocket_key]) + "\r\n\r\n" + first;
  asio::write(*socket, asio::buffer(answer), failure);
  if (failure) return;
  {
    std::lock_guard lock(mutex_);
    // Refused connections never get here; every exit from the loop below reaches the matching
    // decrement.
    ++open_;
  }
  // The HTTP read may have taken frame bytes that followed the request; dropping them would lose
  // the first frames.
  std::string pending(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::vector<char> chunk(256 * 1024);
  bool running = true;
  while (running) {
    for (auto& frame : phone::take_frames(pending)) {
      // Opcode 8 is a WebSocket close, which ends the echo without a reply frame.
      if (frame.opcode == 8) {
        running = false;
        break;
      }
      std::string echoed = phone::encode_frame(frame, false);
      asio::write(*socket, asio::buffer(echoed), failure);
      if (failure) running = false;
    }
    if (!running) break;
    auto got = socket->read_some(asio::buffer(chunk), failure);
    if (failure) break;
    pending.append(chunk.data(), got);
  }
  socket->shutdown(tcp::socket::shutdown_both, failure);
  std::lock_guard lock(mutex_);
  --open_;
}

}  // namespace quenda::tunnel::testing
