// Several listeners served as one: the direct listener and, when Tor runs, the onion listener,
// merged into the one listener the edge serves.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "async/queue.h"
#include "async/signal.h"
#include "transport/transport.h"

namespace quenda::tunnel::transport {

// The failures of several steps, in order; what() lists their texts one per line.
class JoinedError : public std::runtime_error {
 public:
  explicit JoinedError(std::vector<std::exception_ptr> errors);
  const std::vector<std::exception_ptr>& errors() const noexcept { return errors_; }

 private:
  std::vector<std::exception_ptr> errors_;
};

class MultiListener : public Listener, public std::enable_shared_from_this<MultiListener> {
 public:
  // Starts one pump per listener and returns at once.
  static std::shared_ptr<MultiListener> start(boost::asio::any_io_executor executor,
                                              std::vector<std::shared_ptr<Listener>> listeners);
  ~MultiListener() override;

  // The next session any pump hands over; Error(Errc::closed) once closing began or every pump
  // has ended.
  boost::asio::awaitable<std::shared_ptr<Session>> accept() override;
  // The address of the first listener.
  std::optional<Address> addr() const override;
  // Runs once: stops the pumps, closes the inner listeners in order and waits for the pumps. A
  // session a pump holds is closed undelivered. Inner failures other than Errc::closed are
  // rethrown, joined in list order.
  boost::asio::awaitable<void> close() override;
  // The sums over the inner listeners, called in list order.
  int close_key(std::string_view peer_key) override;
  int promote(std::string_view peer_key) override;

 private:
  MultiListener(boost::asio::any_io_executor executor,
                std::vector<std::shared_ptr<Listener>> listeners);
  boost::asio::awaitable<void> pump(std::shared_ptr<Listener> listener);
  void pump_ended();
  boost::asio::awaitable<void> close_once();

  boost::asio::strand<boost::asio::any_io_executor> strand_;  // the pumps and their signals
  std::vector<std::shared_ptr<Listener>> listeners_;
  async::Queue<std::shared_ptr<Session>> sessions_;      // hand-off without room
  std::vector<boost::asio::cancellation_signal> stops_;  // one per pump, emitted on the strand
  std::atomic<std::size_t> pumps_ = 0;
  async::Signal drained_;

  std::mutex mutex_;
  bool close_started_ = false;
  async::Signal closed_;
  std::exception_ptr close_error_;
};

}  // namespace quenda::tunnel::transport
