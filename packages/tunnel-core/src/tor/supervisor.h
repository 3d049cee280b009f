// The desktop's onion service: a supervised Tor process with a configuration of our own, driven
// over its control port. Each run starts Tor with its network off, authenticates by SAFECOOKIE,
// takes ownership (Tor exits when that connection closes, and when the owning process is gone),
// registers the onion service of the persistent key for a loopback listener of our own, and only
// then turns Tor's network on. A failed run is retried with back-off; Tor answering with another
// service id than the key's stops the supervision for good.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "async/signal.h"
#include "identity/onion_key.h"
#include "tor/control.h"
#include "tor/process.h"

namespace quenda::tunnel::tor {

inline constexpr std::string_view address_mismatch_text =
    "tor published a different onion address than the persisted key";

// Tor registered another service id than the key's: "<address_mismatch_text>: tor returned
// <id>.onion, key is <address>".
class AddressMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct State {
  std::string phase;  // "starting", "bootstrapping", "published", "restarting", "failed", "stopped"
  std::string address;     // the key's onion address, with ".onion"
  std::string registered;  // the address Tor confirmed in this run; empty outside one
  Bootstrap bootstrap;
  bool published = false;
  int restarts = 0;  // the number of the current run, 0 for the first
  std::chrono::milliseconds retry_in{0};
  std::string error;  // the failure of the last run, kept until the service is published
  bool address_mismatch = false;
};

struct SupervisorConfig {
  std::string executable;            // absolute path of the Tor program
  std::filesystem::path dir;         // absolute: Tor's state folder
  std::filesystem::path onion_key;   // empty: dir/onion.key
  int owner_pid = 0;                 // 0: this process
  std::function<void(std::string_view)> output;  // Tor's standard output and error
  std::function<void(const State&)> on_state;    // every change after start
  // Timings; zero or less takes the default.
  std::chrono::milliseconds shutdown_grace{0};  // 3 s
  std::chrono::milliseconds restart_min{0};     // 1 s
  std::chrono::milliseconds restart_max{0};     // 30 s
  std::chrono::milliseconds control_wait{0};    // 30 s
};

// The torrc of one run; throws std::runtime_error naming the bad option.
struct TorrcPaths {
  std::filesystem::path data;
  std::filesystem::path control_port;
  std::filesystem::path cookie;
  std::filesystem::path geoip;    // empty: left out
  std::filesystem::path geoip6;   // empty: left out
};
std::string render_torrc(const TorrcPaths& paths, int owner_pid);

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // Checks the settings, loads or creates the onion key and opens the loopback listener, then
  // starts supervising on `executor`. Nothing of Tor has run when it returns.
  static std::shared_ptr<Supervisor> start(boost::asio::any_io_executor executor,
                                           SupervisorConfig config);
  ~Supervisor();

  State state() const;
  // The loopback listener Tor forwards the onion service's port 443 to; it keeps its port
  // across runs and is closed by close().
  boost::asio::ip::tcp::acceptor& listener() { return listener_; }
  std::uint16_t port() const { return port_; }

  // Stops supervising and Tor (SIGNAL SHUTDOWN, then SIGKILL after the grace period), closes the
  // listener and reports "stopped". Every call returns the first call's result: empty, or why
  // Tor had to be killed.
  boost::asio::awaitable<std::string> close();

  // How the last Tor process ended ("tor exited" for exit status 0); empty before one has.
  std::string last_exit() const;

 private:
  struct Instance;
  Supervisor(boost::asio::any_io_executor executor, SupervisorConfig config,
             identity::OnionKey key);
  boost::asio::awaitable<void> supervise();
  boost::asio::awaitable<std::string> run_once(int run);
  boost::asio::awaitable<void> launch(std::shared_ptr<Instance> instance);
  boost::asio::awaitable<Bootstrap> register_service(std::shared_ptr<Instance> instance);
  boost::asio::awaitable<std::string> stop(std::shared_ptr<Instance> instance);
  void handle_event(const std::string& event);
  void update(const std::function<void(State&)>& change);

  boost::asio::any_io_executor executor_;
  SupervisorConfig config_;
  identity::OnionKey key_;
  boost::asio::ip::tcp::acceptor listener_;
  std::uint16_t port_ = 0;
  async::Signal stopping_;
  async::Signal done_;
  std::string stop_error_;  // written by the supervision task before done_

  mutable std::mutex mutex_;
  State state_;
  bool closing_ = false;
  bool closed_ = false;
  std::string close_result_;
  std::string last_exit_;
};

// The banner ("Tor version …") that `executable --version` prints first.
boost::asio::awaitable<std::string> tor_version(std::string executable);

}  // namespace quenda::tunnel::tor
