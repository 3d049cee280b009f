// A loopback WebSocket server that streams a prepared stream of bytes to the page, the yardstick
// the host channel is measured against. One page connection at a time; each text message "go"
// from the page is answered with the whole current stream in binary messages, then the text "end".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace bench {

class WebSocketFeed {
 public:
  // Listens on 127.0.0.1 at a free port. Throws std::runtime_error when it cannot.
  WebSocketFeed();
  ~WebSocketFeed();
  WebSocketFeed(const WebSocketFeed&) = delete;
  WebSocketFeed& operator=(const WebSocketFeed&) = delete;

  std::uint16_t port() const;
  // What the next "go" streams; `bytes` must stay alive until the page has it all.
  void set_stream(std::span<const std::uint8_t> bytes, std::size_t message_size);
  // The first failure of the server thread, empty while there was none.
  std::string error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
