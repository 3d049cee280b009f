// The direct listener and its sessions: which phone may come in and with what rights. A key of
// a registered device gets a registered session (any number of data streams and one control
// stream); an unknown key gets a restricted one only while a pairing session is open (one data
// stream, a limited lifetime, a check of the pairing every interval) until it is promoted once
// the key is registered. Every refusal reaches the phone as a close code and reason.
#pragma once

#include "transport/admission.h"
#include "transport/direct/endpoint.h"
#include "transport/direct/stream.h"

namespace quenda::tunnel::transport::direct {

class DirectSession final : public ControlSession,
                            public std::enable_shared_from_this<DirectSession> {
 public:
  DirectSession(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Connection> connection,
                std::string peer_key, std::shared_ptr<DirectListener> listener);

  boost::asio::awaitable<std::shared_ptr<Stream>> accept_stream() override;
  boost::asio::awaitable<std::shared_ptr<Stream>> accept_control() override;
  void close() override;
  boost::asio::awaitable<void> wait_done() override;
  bool done() const override;
  std::optional<Error> err() const override;
  Address local_addr() const override;
  Address remote_addr() const override;
  std::string peer_key() const override { return peer_key_; }
  bool registered() const override;
  std::string transport() const override { return "direct"; }

  // Whether the restricted session still has its pending pairing check.
  bool restricted_check_pending() const;

 private:
  friend class DirectListener;
  friend class Endpoint;

  // Closes with `code` and `reason` and stops tracking the session.
  void close_with(std::uint64_t code, std::string reason);
  // Closes with the close code and reason of an admission rule's `error`.
  void close_for(Errc error);
  // Turns the session registered for `device_id`; false when it ended or already was.
  bool promote(const std::string& device_id);
  void arm_restricted(std::chrono::nanoseconds lifetime, std::chrono::nanoseconds interval);
  // Runs the pairing checks while the session lives; holds it only during a check.
  static boost::asio::awaitable<void> restricted_checks(std::weak_ptr<DirectSession> weak,
                                                        std::chrono::nanoseconds first);
  // Takes the session's streams until its connection ends. Holds the session from its first
  // step: a coroutine started from a bare `this` would run on a session already freed when the
  // connection ended before the loop's first turn.
  static boost::asio::awaitable<void> stream_loop(std::shared_ptr<DirectSession> self);
  boost::asio::awaitable<void> dispatch(std::shared_ptr<DirectStream> stream);
  bool admit_stream();
  void connection_ended();
  void untrack();

  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<Connection> connection_;
  std::string peer_key_;
  std::weak_ptr<DirectListener> listener_;
  async::Queue<std::shared_ptr<Stream>> data_;     // admitted data streams, room for 8
  async::Queue<std::shared_ptr<Stream>> control_;  // the admitted control stream
  bool counted_restricted_ = false;                // guarded by the endpoint's admission lock

  mutable std::mutex mutex_;
  bool registered_ = false;
  std::string device_id_;
  int data_streams_ = 0;  // admitted while restricted
  bool control_used_ = false;
  bool check_pending_ = false;
  RestrictedChecks checks_;
  bool finished_ = false;
};

class DirectListener final : public Listener, public std::enable_shared_from_this<DirectListener> {
 public:
  DirectListener(std::shared_ptr<Endpoint> endpoint,
                 std::shared_ptr<identity::KeyRegistry> registry, std::shared_ptr<PairingGate> gate,
                 ListenOptions options);

  boost::asio::awaitable<std::shared_ptr<Session>> accept() override;
  std::optional<Address> addr() const override;
  boost::asio::awaitable<void> close() override;
  int close_key(std::string_view peer_key) override;
  int promote(std::string_view peer_key) override;

 private:
  friend class Endpoint;
  friend class DirectSession;

  void start();
  boost::asio::awaitable<void> accept_loop();
  std::shared_ptr<DirectSession> admit(std::shared_ptr<Connection> connection);
  std::vector<std::shared_ptr<DirectSession>> own_sessions(std::string_view peer_key);
  std::string registered_device(std::string_view peer_key);

  std::shared_ptr<Endpoint> endpoint_;
  Gates gates_;
  AdmissionOptions admission_options_;
  async::Queue<std::shared_ptr<Connection>> connections_;  // handshaken, from the endpoint
  async::Queue<std::shared_ptr<Session>> accepted_;
  std::atomic<bool> closing_ = false;
  async::Signal loop_done_;

  std::mutex close_mutex_;
  bool close_started_ = false;
  async::Signal closed_;
};

}  // namespace quenda::tunnel::transport::direct
