// The direct transport on one UDP socket: QUIC connections from phones, the hole-punch probes
// and replies, and every other datagram, handed to the packet handler (the STUN client). One
// reader takes every datagram; the connection-id table sends each QUIC datagram to its
// connection; the socket and everything QUIC run on one thread of the endpoint's own, so that
// packets neither wait behind the network's other tasks nor hop between its threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "transport/direct/connection.h"
#include "transport/direct/packet.h"

namespace quenda::tunnel::transport::direct {

class DirectListener;
class DirectSession;

// Every field: zero or less selects the default.
struct EndpointOptions {
  std::chrono::nanoseconds keep_alive{};         // QUIC keep-alive period: 20 s
  std::chrono::nanoseconds idle_timeout{};       // QUIC idle time-out: 45 s
  std::chrono::nanoseconds handshake_timeout{};  // QUIC handshake idle time-out: 5 s
  std::chrono::nanoseconds header_timeout{};     // time a new stream has for its kind byte: 5 s
};

// Every field: zero or less selects the default.
struct ListenOptions {
  std::chrono::nanoseconds restricted_lifetime{};  // lifetime of a restricted session: 60 s
  int max_restricted = 0;                          // restricted sessions at once: 4
  std::chrono::nanoseconds gate_interval{};        // period of the pairing check: 1 s
  int accept_queue = 0;                            // admitted sessions waiting for Accept: 32
};

class Endpoint final : public Socket,
                       public Puncher,
                       private Wire,
                       public std::enable_shared_from_this<Endpoint> {
 public:
  // Takes the bound UDP `socket` over and starts reading on a thread of its own; nothing is
  // sent. The sessions' tasks and the completions of stream operations run on `executor`, the
  // network's. Throws std::invalid_argument "UDP packet connection is required" without a socket
  // and "local identity is required" without an identity, std::system_error when the socket
  // cannot be prepared.
  static std::shared_ptr<Endpoint> create(boost::asio::any_io_executor executor, UniqueFd socket,
                                          std::shared_ptr<const identity::Identity> local,
                                          EndpointOptions options = {});
  ~Endpoint() override;

  // Starts the one listener (TLS from identity::TlsConfig::server, whose failure is passed on).
  // Throws Error(Errc::closed) on a closed endpoint and std::logic_error "endpoint already has a
  // listener" while one is open. An absent registry registers nobody; an absent gate is never
  // open.
  std::shared_ptr<Listener> listen(std::shared_ptr<identity::KeyRegistry> registry,
                                   std::shared_ptr<PairingGate> gate, ListenOptions options = {});

  // Closes every tracked session of the key, whatever its listener, with code 261.
  int close_key(std::string_view peer_key);

  // Closes the listener, every session (code 262, "endpoint closed") and the socket. Later calls
  // do nothing. Rethrows a failure to close the socket.
  boost::asio::awaitable<void> close();
  bool closed() const;

  // The QUIC connections held now: handshaking, open, closing or draining.
  boost::asio::awaitable<std::size_t> connection_count();

  // Socket
  void handle_packets(PacketHandler handler) override;
  Address local_addr() const override;
  std::size_t write_to(std::span<const std::uint8_t> bytes, const Address& to) override;

  // Puncher: probes every usable target once per round of 200 ms, for at most 10 rounds, until
  // every target answered.
  boost::asio::awaitable<PunchReport> punch(std::vector<Address> targets) override;

  // What the listener keeps here (guarded by the endpoint's lock).
  struct Admission;
  Admission& admission() noexcept { return *admission_; }
  const EndpointOptions& options() const noexcept { return options_; }

 private:
  struct PunchWaiter;
  struct PendingSend {
    std::vector<std::uint8_t> bytes;
    std::size_t segment = 0;
    SocketAddress remote;
    SocketAddress local;
  };

  Endpoint(boost::asio::any_io_executor executor, UniqueFd socket,
           std::shared_ptr<const identity::Identity> local, EndpointOptions options);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_when_ready();
  void on_datagram(Datagram datagram);
  // The connections that read datagrams of the batch now finish with it.
  void batch_read();
  void on_quic(const Datagram& datagram);
  void on_punch(const Datagram& datagram, const Punch& punch);
  void send_version_negotiation(const ngtcp2_version_cid& version, const Datagram& datagram);
  void send_stateless_reset(std::span<const std::uint8_t> dcid, const Datagram& datagram);
  error_code send_raw(std::span<const std::uint8_t> bytes, const SocketAddress& to,
                      const SocketAddress* from);
  std::vector<Address> usable_targets(const std::vector<Address>& targets) const;
  void listener_closed(DirectListener& listener);

  // Wire
  bool send(std::span<const std::uint8_t> bytes, std::size_t segment,
            const ngtcp2_path& path) override;
  void want_write(std::shared_ptr<Connection> connection) override;
  void add_connection_id(std::span<const std::uint8_t> cid,
                         std::shared_ptr<Connection> connection) override;
  void remove_connection_id(std::span<const std::uint8_t> cid) override;
  void handshake_completed(std::shared_ptr<Connection> connection) override;
  void connection_finished(Connection& connection) override;
  void stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* token) override;

  friend class DirectListener;

  boost::asio::any_io_executor io_;  // the endpoint's thread, async::Loop of the network's
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const identity::Identity> local_;
  EndpointOptions options_;
  std::array<std::uint8_t, 32> reset_secret_{};

  // On the endpoint's thread.
  UdpSocket socket_;
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_id_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::deque<PendingSend> pending_;
  std::size_t pending_bytes_ = 0;
  bool waiting_writable_ = false;
  std::vector<std::shared_ptr<Connection>> writers_;
  std::vector<std::shared_ptr<Connection>> readers_;  // read a datagram of the current batch
  std::shared_ptr<DirectListener> serving_;  // the listener new connections go to, or none
  ConnectionSettings settings_;
  std::chrono::steady_clock::time_point reset_window_{};
  int resets_in_window_ = 0;
  bool socket_closed_ = false;

  std::mutex raw_mutex_;  // sends from other tasks against the socket's close

  std::mutex handler_mutex_;
  std::shared_ptr<const PacketHandler> handler_;

  std::mutex punch_mutex_;
  std::map<Nonce, std::shared_ptr<PunchWaiter>> waiting_;  // nonce → the punch that sent it

  std::unique_ptr<Admission> admission_;
};

// The listener's state kept by the endpoint, under its lock: whether it closed, its listener,
// and every admitted session by peer key with the count of restricted ones.
struct Endpoint::Admission {
  std::mutex mutex;
  bool closed = false;
  std::weak_ptr<DirectListener> listener;
  std::map<std::string, std::set<std::shared_ptr<DirectSession>>, std::less<>> sessions;
  int restricted = 0;
};

}  // namespace quenda::tunnel::transport::direct
