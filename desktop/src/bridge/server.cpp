#include "bridge/server.h"

#include <string>

#include "lib/log.h"

namespace quenda::bridge {

namespace {

using tcp = boost::asio::ip::tcp;

void accept_next(std::shared_ptr<BridgeConfig> config) {
  tcp::acceptor& listener = *config->listener;
  listener.async_accept([config](const boost::system::error_code& error, tcp::socket socket) {
    if (error) {
      // The listener is gone or broken: the bridge ends, the rest of the program goes on.
      boost::system::error_code ignored;
      config->listener->close(ignored);
      return;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    accept_next(config);
  });
}

}  // namespace

void serve_bridge(BridgeConfig config) {
  auto shared = std::make_shared<BridgeConfig>(std::move(config));
  log_raw("Ponte Quenda em ws://127.0.0.1:" + std::to_string(shared->bound_port) + "\n");
  accept_next(std::move(shared));
}

}  // namespace quenda::bridge
