// What the network needs of the components that make the desktop reachable, and the
// constructors that build them. Every constructor is a replaceable field of NetworkConfig; the
// ones left unset are the built-in components, and a component this build does not contain fails
// with ComponentMissing when it is asked for.
//
// Components run on the network's executor (one io_context on a few threads): everything that
// waits is an awaitable operation, and a wait is bounded by cancelling it (a timer joined with
// the awaitable `||` operator), never by a blocking call. Component methods report failures by
// throwing std::exception; close() may throw too, and the network logs and carries on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "identity/tls.h"
#include "logx/fd.h"
#include "logx/logger.h"
#include "pairing/registry.h"
#include "statedir/statedir.h"
#include "transport/transport.h"

namespace quenda::tunnel {

using Deadline = std::chrono::steady_clock::time_point;
using LogFunction = Logger::LogFunction;
using EventSink = std::function<void(std::string_view name, nlohmann::ordered_json data)>;

class ComponentMissing : public std::runtime_error {
 public:
  explicit ComponentMissing(std::string_view component)
      : std::runtime_error(std::string(component) + " is not part of this build") {}
};

// The desktop's identity (role "desktop") as kept in the state folder.
struct Identity {
  std::string id;
  std::string name;
  std::vector<std::uint8_t> public_key;  // Ed25519, 32 bytes
  std::string public_key_text;           // base64url without padding
  std::string fingerprint;               // 16 lowercase hexadecimal digits
  std::string created_at;                // the identity record's creation time
  // The key pair and certificate the transports present; null for an identity made elsewhere.
  std::shared_ptr<const identity::Identity> keys;
};

// The desktop as phones see it.
using Desktop = pairing::Desktop;

// What the transports ask of the device registry: which device a key belongs to and whether it
// was revoked.
using DeviceRegistry = identity::KeyRegistry;

// A phone's pairing request waiting for the desktop's decision.
struct ApprovalRequest {
  std::string pair_id;
  struct {
    std::string name;
    std::string model;
    std::string platform;
    std::string app;
    std::string public_key;  // base64url without padding
  } device;
  std::string transport;                        // "direct" or "tor"
  std::chrono::system_clock::time_point until;  // when the edge stops waiting
};

// Waits for the desktop's decision on `request` until its time, or until the awaiting coroutine
// is cancelled (the phone's request ended); returns on approval and throws pairing::PairingError
// ("pair_denied", "pair_timeout") otherwise.
using Approver = std::function<boost::asio::awaitable<void>(ApprovalRequest)>;

// What a revocation closed of the device's connections.
struct RevokedConnections {
  int sessions = 0;
  int sockets = 0;
};

struct Candidate {
  std::string type;     // "lan", "ipv6", "mapped" or "stun"
  std::string address;  // address and port
  std::string source;
};

struct PortMapping {
  std::string protocol;  // "pcp", "pmp", "upnp", ...
  std::string external;  // address and port; empty when there is none
  std::chrono::system_clock::time_point good_until{};
  bool live(std::chrono::system_clock::time_point now) const {
    return !external.empty() && good_until > now;
  }
};

struct CandidateSnapshot {
  int port = 0;
  std::vector<Candidate> candidates;
  PortMapping mapping;  // the mapping in force when the list was published, else empty
  std::chrono::system_clock::time_point collected_at{};  // zero before the first publication
};

// The phone-facing HTTP edge.
struct EdgeConfig {
  boost::asio::any_io_executor executor;  // the network's
  std::string static_dir;
  std::string bridge_url;
  std::string proxy_secret;
  Desktop desktop;
  std::function<nlohmann::ordered_json()> reach;  // the reach card for a newly paired phone
  std::shared_ptr<pairing::Registry> registry;
  std::shared_ptr<pairing::Sessions> sessions;
  bool require_approval = false;
  Approver approver;
  EventSink on_event;
};

class Edge {
 public:
  virtual ~Edge() = default;
  // Serves the streams of the sessions `listener` admits until close() (then returns) or until
  // serving fails (then throws).
  virtual boost::asio::awaitable<void> serve(transport::Listener& listener) = 0;
  // Shuts the edge down gracefully, forcing what is still open at `deadline`.
  virtual boost::asio::awaitable<void> close(Deadline deadline) = 0;
  virtual void set_desktop_name(const std::string& name) = 0;
  virtual void set_require_approval(bool required) = 0;
  // Marks the device revoked, emits "devices.changed", waits up to 500 ms for its WebSockets to
  // end, then closes its transport sessions (CloseKey of the listener) and remaining sockets.
  virtual boost::asio::awaitable<RevokedConnections> revoke(const std::string& device_id) = 0;
};

// The direct transport: the owner of the direct UDP socket, seen by the candidates collector as
// its socket and by the rendezvous connections as the puncher.
class DirectEndpoint : public transport::Socket, public transport::Puncher {
 public:
  // Starts the one listener, admitting keys of `registry` and, while `gate` is open, unknown
  // ones.
  virtual std::shared_ptr<transport::Listener> listen(
      std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<transport::PairingGate> gate) = 0;
  // Closes the listener, every session and the socket.
  virtual boost::asio::awaitable<void> close() = 0;
};

struct ProbeResult {
  bool pcp = false;
  bool natpmp = false;
  bool upnp = false;
};

// What a port mapper tells the collector: the mapping may have changed, or the network changed
// in a way that invalidates addresses.
enum class MapperEvent { mapping_changed = 1, network_changed = 2 };

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // Which mapping protocols the gateway answers; bounded by cancellation.
  virtual boost::asio::awaitable<ProbeResult> probe() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // The mapping the gateway granted, or nullopt while there is none. Asking is what lets the
  // mapper create a mapping, or renew one that is due, in the background. A mapper that maps
  // nothing keeps these two defaults.
  virtual std::optional<PortMapping> mapping() { return std::nullopt; }
  // Starts mapping `port`; `on_event` is called from the mapper's own tasks, never while the
  // caller's locks are held. Later calls do nothing.
  virtual void start(std::uint16_t /*port*/, std::function<void(MapperEvent)> /*on_event*/) {}
};

struct CollectorConfig {
  boost::asio::any_io_executor executor;
  transport::Socket* socket = nullptr;  // the direct socket, where STUN runs from
  int port = 0;
  std::vector<std::string> stun_servers;  // "host:port" each; empty: no STUN
  std::chrono::nanoseconds stun_timeout{};   // budget of one STUN query; zero or less: 2 s
  PortMapper* mapper = nullptr;  // may be null; the collector starts and closes it
  std::chrono::nanoseconds mapping_retry{};  // renewal period without a mapping; zero: 120 s
  // Lists the local addresses; unset: the interfaces' (candidates::interface_addresses).
  std::function<std::vector<boost::asio::ip::address>()> addresses;
  std::function<void(const CandidateSnapshot&)> on_change;
  LogFunction log;
};

class CandidateCollector {
 public:
  virtual ~CandidateCollector() = default;
  virtual CandidateSnapshot snapshot() = 0;
  // Collects the candidates again; bounded by cancellation.
  virtual boost::asio::awaitable<void> collect() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // Forgets what STUN found and collects again in the background.
  virtual void network_changed() {}
};

// What the Tor supervisor reports.
struct TorState {
  std::string phase;  // "starting", "bootstrapping", "published", "restarting", "failed", "stopped"
  std::string address;  // the onion address with ".onion"
  int progress = 0;
  bool bootstrap_warning = false;
  bool published = false;
  bool address_mismatch = false;  // failed: Tor published another address than the key's
};

struct TorConfig {
  boost::asio::any_io_executor executor;
  std::string executable;
  std::filesystem::path dir;
  std::filesystem::path onion_key_path;
  std::function<void(std::string_view output)> output;
  std::function<void(const TorState&)> on_state;
};

class TorService {
 public:
  virtual ~TorService() = default;
  virtual TorState state() = 0;
  // The loopback listener Tor forwards the onion service's connections to; null when Tor
  // forwards to nothing this program accepts. Closed by close() at the latest.
  virtual std::shared_ptr<boost::asio::ip::tcp::acceptor> forwarded() { return nullptr; }
  virtual boost::asio::awaitable<void> close() = 0;
};

struct AnnouncerConfig {
  boost::asio::any_io_executor executor;
  std::vector<std::uint8_t> public_key;
  std::uint16_t port = 0;
  LogFunction log;
};

class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual boost::asio::awaitable<void> refresh() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace quenda::tunnel
