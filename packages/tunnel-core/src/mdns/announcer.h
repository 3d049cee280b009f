// The desktop's announcement on the local network: one DNS-SD instance of "_quenda._udp" in
// "local", pointing at the direct UDP port, with a responder on port 5353 that answers questions
// about it. Announced twice, one second apart, on each usable interface and family; announced
// again when a refresh finds the interfaces changed; withdrawn with goodbye records at close.
//
// Everything runs on one strand of the network's executor: the sends, the answers and the
// updates never overlap, so a goodbye never crosses an announcement.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "mdns/interfaces.h"

namespace quenda::tunnel::mdns {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  boost::asio::any_io_executor executor;
  std::vector<std::uint8_t> public_key;            // the desktop's Ed25519 key, 32 bytes
  std::uint16_t port = 0;                          // the direct UDP port
  std::function<void(std::string_view line)> log;  // unset: lines are dropped
  InterfaceLister interfaces;                      // unset: the system's non-loopback ones
};

class Announcer {
 public:
  // Opens the responder on the usable interfaces and sends the first announcement; with none
  // usable it succeeds and announces nothing until a refresh finds one. Throws Error. Must not
  // be called on one of the executor's threads: it waits for the strand.
  static std::unique_ptr<Announcer> start(Options options);

  // Ends the responder without goodbyes when close() was not called.
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Looks at the interfaces again; re-announces when they changed, sends nothing otherwise.
  // Throws Error, also "mdns: announcer is closed" after close().
  boost::asio::awaitable<void> refresh();
  // Sends the goodbyes and closes the sockets; a second call does nothing. Throws Error when a
  // socket did not close.
  boost::asio::awaitable<void> close();

  class State;

 private:
  explicit Announcer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quenda::tunnel::mdns
