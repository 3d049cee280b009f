// One connection to Tor's control port. A reader task on the connection's strand sorts what Tor
// sends: asynchronous events (status 650) go to a bounded list that next_event() takes from, and
// every other reply goes to the one command waiting for it; a reply while none waits ends the
// connection. Commands run one at a time. The connection lives until it is closed (by close(),
// by Tor, or by a failure), whoever holds it.
//
// Every wait is an awaitable bounded by cancelling it (a timer joined with `||`, or a cancelled
// task). A command cancelled while it writes or waits for its reply closes the connection: a late
// reply would put replies and commands out of step. Once closed, a connection stays closed;
// commands then fail with ControlClosed and next_event() hands out what is still queued first.
//
// Nothing secret leaves this object in a text: commands are never part of an error, the cookie
// and both SAFECOOKIE hashes are zeroed once used, and so is every command's buffer once sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "async/signal.h"
#include "tor/protocol.h"

namespace quenda::tunnel::tor {

// The connection has ended: "tor control connection closed", followed by ": " and the cause when
// the connection failed for a reason other than an end of stream or a local close.
class ControlClosed : public std::runtime_error {
 public:
  explicit ControlClosed(const std::string& cause = {});
};

// At most this many events wait to be taken; the oldest goes first when another arrives.
inline constexpr std::size_t event_limit = 1024;

class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // Connects to `endpoint` (split_endpoint's rules; its errors are thrown as they are) on
  // `executor`; "dial tor control port: <cause>" when connecting fails.
  static boost::asio::awaitable<std::shared_ptr<ControlConnection>> dial(
      boost::asio::any_io_executor executor, std::string endpoint);
  // Wraps a connected socket and starts its reader.
  static std::shared_ptr<ControlConnection> open(Socket socket);

  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Sends one command line and returns its reply; a reply that is not 2xx throws ControlError.
  // A command holding CR or LF is refused before anything is sent.
  boost::asio::awaitable<Reply> command(std::string line);

  // The oldest pending event (its lines joined by "\n"), waiting for one when none is pending.
  boost::asio::awaitable<std::string> next_event();

  // Closes the connection; safe from any thread, more than once.
  void close();
  bool closed() const;

  // PROTOCOLINFO, then SAFECOOKIE with `cookie_path` (or the cookie file Tor announces when the
  // path is empty), or the null method, only when no cookie path was given.
  boost::asio::awaitable<void> authenticate(std::filesystem::path cookie_path);
  // The values of `keys`; keys Tor did not answer are absent.
  boost::asio::awaitable<std::map<std::string, std::string>> get_info(
      std::vector<std::string> keys);
  // Tor's current bootstrap phase; "tor sent an unreadable bootstrap phase" when it is not one.
  boost::asio::awaitable<Bootstrap> bootstrap();
  // Registers the onion service on this connection; it lives as long as the connection. Returns
  // the service id Tor reports. A refusal is "ADD_ONION: " and Tor's reply, never the command.
  boost::asio::awaitable<std::string> add_onion(OnionRequest request);

 private:
  explicit ControlConnection(Socket socket);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<Reply> exchange(std::string line);
  boost::asio::awaitable<void> safe_cookie(const std::filesystem::path& cookie_path);
  void deliver(Reply reply);
  void fail(std::string cause);
  ControlClosed connection_error();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Socket socket_;  // used on strand_ only

  bool busy_ = false;  // a command is running; on strand_ only
  async::Wakeup command_done_;

  mutable std::mutex mutex_;  // guards everything below
  bool closed_ = false;
  std::string cause_;  // what ended the connection; empty for an end of stream or a local close
  bool awaiting_ = false;  // a command was sent and its reply has not arrived
  std::optional<Reply> reply_;
  std::deque<std::string> events_;
  async::Wakeup reply_arrived_;
  async::Wakeup event_arrived_;
};

}  // namespace quenda::tunnel::tor
