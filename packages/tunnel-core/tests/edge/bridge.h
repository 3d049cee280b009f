// The stand-in for the desktop's loopback bridge: a TCP server on 127.0.0.1 that records every
// upgrade request it receives, in the order its headers came, and then either refuses it with a
// 403 as the real bridge does for a wrong secret, or switches protocols and echoes every frame
// (optionally sending a first frame in the same write as its 101).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenda::tunnel::testing {

struct Upgrade {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The values of `name` (any letter case), in order.
  std::vector<std::string> values(std::string_view name) const;
};

class StandInBridge {
 public:
  StandInBridge();
  ~StandInBridge();

  std::string url() const;
  std::uint16_t port() const { return port_; }

  // What the next upgrades get.
  void refuse(bool refuse) { refuse_ = refuse; }
  void send_with_switch(std::string frame_bytes);

  std::vector<Upgrade> upgrades();
  // Connections whose WebSocket is still running.
  int open();
  // Waits until `count` upgrades have arrived.
  bool wait_upgrades(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> refuse_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string with_switch_;
  std::vector<Upgrade> upgrades_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  int open_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

}  // namespace quenda::tunnel::testing
