// The onion transport: the TCP connections Tor forwards from the desktop's onion service to a
// loopback listener, each carrying one TLS 1.3 connection with a client certificate. After the
// handshake the shared admission rules decide whether it becomes a registered session, a
// restricted one (unknown key during an open pairing) or nothing; a refused connection simply
// ends, since TLS over TCP has no close reason to carry. Each session is exactly one stream, the
// TLS connection itself: a phone that wants HTTP and the rendezvous control channel opens two
// connections, one of them negotiating "quenda-control/1".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <set>

#include "async/queue.h"
#include "async/signal.h"
#include "transport/admission.h"
#include "transport/onion/tls_connection.h"

namespace quenda::tunnel::transport::onion {

// Every field: zero or less selects the default.
struct ListenOptions {
  AdmissionOptions admission;                  // restricted sessions: 60 s, 4, checked every 1 s
  std::chrono::nanoseconds handshake_timeout{};  // time allowed for one TLS handshake: 30 s
  int max_handshakes = 0;                      // handshakes under way at once: 32
  int accept_queue = 0;                        // room of each queue of admitted sessions: 32
  bool control = false;  // offer "quenda-control/1" and admit control sessions of known keys
};

class OnionListener;

class OnionSession final : public ControlSession,
                           public std::enable_shared_from_this<OnionSession> {
 public:
  OnionSession(std::shared_ptr<OnionListener> listener, std::shared_ptr<TlsConnection> connection,
               std::string peer_key, bool control);

  // A data session hands out its one stream once; every later call waits for the end of the
  // session. A control session answers Errc::stream_refused.
  boost::asio::awaitable<std::shared_ptr<Stream>> accept_stream() override;
  // The same for a control session; a data session answers Errc::stream_refused.
  boost::asio::awaitable<std::shared_ptr<Stream>> accept_control() override;
  // Closes gracefully (close notification, then the connection).
  void close() override;
  boost::asio::awaitable<void> wait_done() override;
  bool done() const override;
  std::optional<Error> err() const override;
  Address local_addr() const override { return connection_->local_addr(); }
  Address remote_addr() const override { return connection_->remote_addr(); }
  std::string peer_key() const override { return peer_key_; }
  bool registered() const override;
  std::string transport() const override { return "tor"; }

  bool control() const { return control_; }
  std::shared_ptr<TlsConnection> connection() const { return connection_; }

 private:
  friend class OnionListener;

  boost::asio::awaitable<std::shared_ptr<Stream>> hand_out();
  // Ends the session with `error`, once; true for the call that did it. Graceful: the close
  // notification goes before the connection closes.
  bool close_with(Error error, bool graceful);
  bool promote(const std::string& device_id);
  void arm_restricted(const AdmissionOptions& options);
  static boost::asio::awaitable<void> restricted_checks(std::weak_ptr<OnionSession> weak,
                                                        std::chrono::nanoseconds first);

  std::weak_ptr<OnionListener> listener_;
  std::shared_ptr<TlsConnection> connection_;
  std::string peer_key_;
  bool control_;
  async::Signal done_;
  // Guarded by the listener's lock.
  bool counted_restricted_ = false;
  std::uint64_t control_seq_ = 0;

  mutable std::mutex mutex_;
  bool registered_ = false;
  std::string device_id_;
  bool handed_ = false;
  std::optional<Error> err_;
  bool check_pending_ = false;
  RestrictedChecks checks_;
};

class OnionListener final : public ControlListener,
                            public std::enable_shared_from_this<OnionListener> {
 public:
  // Serves the connections `raw` accepts (the loopback listener Tor forwards to, shared with its
  // owner, who may close it first). The TLS configuration is identity::TlsConfig::control_server
  // in control mode, else ::server; its failure is passed on. Throws std::invalid_argument "onion
  // listener needs the connections forwarded by Tor" without a listener. An absent registry
  // registers nobody; an absent gate is never open.
  static std::shared_ptr<OnionListener> listen(std::shared_ptr<boost::asio::ip::tcp::acceptor> raw,
                                               std::shared_ptr<const identity::Identity> local,
                                               std::shared_ptr<identity::KeyRegistry> registry,
                                               std::shared_ptr<PairingGate> gate,
                                               ListenOptions options = {});

  boost::asio::awaitable<std::shared_ptr<Session>> accept() override;
  boost::asio::awaitable<std::shared_ptr<ControlSession>> accept_control() override;
  std::optional<Address> addr() const override { return addr_; }
  boost::asio::awaitable<void> close() override;
  int close_key(std::string_view peer_key) override;
  int promote(std::string_view peer_key) override;

  // Handshakes under way now.
  int handshakes() const;

  OnionListener(std::shared_ptr<boost::asio::ip::tcp::acceptor> raw,
                std::shared_ptr<const identity::TlsConfig> tls,
                std::shared_ptr<identity::KeyRegistry> registry, std::shared_ptr<PairingGate> gate,
                ListenOptions options);

 private:
  friend class OnionSession;

  void start();
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> handshake(std::shared_ptr<TlsConnection> connection);
  std::shared_ptr<OnionSession> admit(const std::shared_ptr<TlsConnection>& connection);
  bool track(const std::shared_ptr<OnionSession>& session, bool restricted);
  void untrack(const std::shared_ptr<OnionSession>& session);
  void uncount(OnionSession& session);
  void replace_old_controls(const std::string& peer_key);
  std::vector<std::shared_ptr<OnionSession>> sessions_of(std::string_view peer_key);
  void task_ended();

  boost::asio::strand<boost::asio::any_io_executor> strand_;  // the accept loop's
  std::shared_ptr<boost::asio::ip::tcp::acceptor> raw_;
  std::shared_ptr<const identity::TlsConfig> tls_;
  Gates gates_;
  ListenOptions options_;
  std::optional<Address> addr_;
  async::Queue<std::shared_ptr<Session>> accepted_;
  async::Queue<std::shared_ptr<ControlSession>> controls_;
  boost::asio::steady_timer retry_;  // on the strand: the wait after a failed accept
  std::atomic<bool> closing_ = false;
  async::Signal stopped_;  // the accept loop and every handshake have ended
  async::Signal closed_;   // the close work is done

  mutable std::mutex mutex_;
  bool closed_flag_ = false;
  bool close_started_ = false;
  int tasks_ = 1;  // the accept loop and the handshakes under way
  std::set<std::shared_ptr<TlsConnection>> handshaking_;
  std::map<std::string, std::set<std::shared_ptr<OnionSession>>, std::less<>> sessions_;
  int restricted_ = 0;
  std::uint64_t control_seq_ = 0;
};

// The error of a control session closed because two newer ones of its key came in.
inline constexpr std::string_view replaced_text =
    "control connection replaced by a newer one of the same key";

}  // namespace quenda::tunnel::transport::onion
