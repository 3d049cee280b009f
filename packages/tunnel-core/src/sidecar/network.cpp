/*
 * Builds, runs and closes everything that makes the desktop reachable. build() opens the UDP
 * socket, starts the collector and, if enabled, Tor, merges the direct and onion listeners and
 * hands them to the edge through TrackingListener, which counts sessions. Control channels run as
 * separate tasks that push the reach card and candidates to each phone. State that changes while
 * running is guarded by mutex_, and changed() tells the owner to read status() again. close() sets
 * stopped_ first, so that nothing new is admitted, and then waits for the serving and control
 * tasks, which use the network by plain pointer.
 */
#include "sidecar/network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "async/pool.h"
#include "async/within.h"
#include "edge/server.h"
#include "identity/onion_key.h"
#include "mdns/announcer.h"
#include "sidecar/service_error.h"
#include "tor/supervisor.h"
#include "transport/candidates/card.h"
#include "transport/candidates/collector.h"
#include "transport/candidates/portmap/mapper.h"
#include "transport/direct/endpoint.h"
#include "transport/multi_listener.h"
#include "transport/onion/listener.h"

namespace quenda::tunnel {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Only a preference: when it is taken, listen_direct() moves to a port the system picks.
constexpr int default_direct_port = 4740;
// Longest unfinished line of Tor output, in bytes, that tor_output() keeps before logging it as it
// stands.
constexpr std::size_t tor_line_limit = 4096;
constexpr auto edge_close_time = 3s;
constexpr auto refresh_time = 3s;
constexpr auto control_refresh_default = 300s;
constexpr auto control_send_time = 5s;
// Sent along with each list of candidates. It is twice the default refresh of 300 s, so under
// default settings a fresh list follows about halfway through.
constexpr auto control_candidates_ttl = 600s;
constexpr int onion_port = 443;

const char* const edge_unavailable_message =
    "Esta versão do túnel ainda não tem a borda do celular: os celulares chegam ao computador, "
    "mas nada os atende.";


std::string what(const std::exception& error) { return error.what(); }

// Logs the cause and returns the error instead of throwing it, so that build() can close what it
// has already opened before it throws.
ServiceError start_failure(Logger& logger, const char* code, const char* message,
                           const std::exception& cause) {
  logger.error("network start failed", {{"code", code}, {"error", what(cause)}});
  return ServiceError(code, message, true, what(cause));
}

// Reads the port from the socket itself, because listen_direct() may have ended up on another one
// than asked for. The result is in host byte order, and 0 when the socket cannot be queried or is
// neither IPv4 nor IPv6.
int bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

// Binds a UDP socket to host:port; throws std::runtime_error naming the address and the cause.
UniqueFd bind_udp(const std::string& host, int port) {
  // An IPv6 host gets brackets so that its colons do not run into the port: "::1" and 4740 give
  // "[::1]:4740", while an empty host gives ":4740".
  std::string shown =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  // Without a host, only the IPv6 wildcard is asked for; with IPV6_V6ONLY turned off below, that
  // one socket also receives IPv4. A given host may resolve to either family.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int status =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) throw std::runtime_error("listen udp " + shown + ": " + ::gai_strerror(status));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  // Stands in only until an entry fails; after that the message names the last failure of socket()
  // or bind().
  int last_error = EADDRNOTAVAIL;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    UniqueFd socket(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, 0));
    if (!socket) {
      last_error = errno;
      continue;
    }
    if (entry->ai_family == AF_INET6 && host.empty()) {
      int off = 0;  // every address, IPv4 included
      ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // The first address that binds wins. A socket that does not bind is closed by UniqueFd at the
    // end of its round.
    if (::bind(socket.get(), entry->ai_addr, entry->ai_addrlen) == 0) return socket;
    last_error = errno;
  }
  throw std::runtime_error("listen udp " + shown + ": " + std::strerror(last_error));
}

}  // namespace

const std::vector<std::string>& default_stun_servers() {
  static const std::vector<std::string> servers{"stun.cloudflare.com:3478",
                                                "stun.l.google.com:19302"};
  return servers;
}

// Tries the preferred port, 4740 when `port` is 0 or less, then port 0, which lets the system
// choose a free one. The caller must therefore ask the socket for its real port. When both
// attempts fail, the error carries both messages, one per line, since the first often tells more
// than the second.
UniqueFd listen_direct(const std::string& host, int port) {
  if (port <= 0) port = default_direct_port;
  try {
    return bind_udp(host, port);
  } catch (const std::runtime_error& preferred) {
    try {
      return bind_udp(host, 0);
    } catch (const std::runtime_error& any) {
      throw std::runtime_error(std::string(preferred.what()) + "\n" + any.what());
    }
  }
}

namespace {

// The pairing sessions as the transports' gate.
class SessionsGate : public transport::PairingGate {
 public:
  explicit SessionsGate(std::shared_ptr<pairing::Sessions> sessions)
      : sessions_(std::move(sessions)) {}
  // Without pairing sessions the gate stays shut, so unknown keys are not let in.
  bool pairing_active() override { return sessions_ && sessions_->pairing_active(); }

 private:
  std::shared_ptr<pairing::Sessions> sessions_;
};

// The built-in direct transport: the QUIC endpoint on the bound socket.
class BuiltInDirect : public DirectEndpoint {
 public:
  // The endpoint takes over the socket, so the descriptor has one owner from here on.
  BuiltInDirect(asio::any_io_executor executor, UniqueFd socket, const Identity& identity)
      : endpoint_(transport::direct::Endpoint::create(executor, std::move(socket), identity.keys)) {
  }
  std::shared_ptr<transport::Listener> listen(
      std::shared_ptr<DeviceRegistry> registry,
      std::shared_ptr<transport::PairingGate> gate) override {
    return endpoint_->listen(std::move(registry), std::move(gate));
  }
  asio::awaitable<void> close() override { co_await endpoint_->close(); }
  void handle_packets(PacketHandler handler) override {
    endpoint_->handle_packets(std::move(handler));
  }
  transport::Address local_addr() const override { return endpoint_->local_addr(); }
  std::size_t write_to(std::span<const std::uint8_t> bytes, const transport::Address& to) override {
    return endpoint_->write_to(bytes, to);
  }
  asio::awaitable<transport::PunchReport> punch(std::vector<transport::Address> targets) override {
    co_return co_await endpoint_->punch(std::move(targets));
  }

 private:
  std::shared_ptr<transport::direct::Endpoint> endpoint_;
};

// The built-in announcer: the desktop's service and host name over mDNS on the local network.
class BuiltInAnnouncer : public Announcer {
 public:
  explicit BuiltInAnnouncer(AnnouncerConfig config)
      : announcer_(mdns::Announcer::start({config.executor, std::move(config.public_key),
                                           config.port, std::move(config.log), {}})) {}
  asio::awaitable<void> refresh() override { co_await announcer_->refresh(); }
  asio::awaitable<void> close() override { co_await announcer_->close(); }

 private:
  std::unique_ptr<mdns::Announcer> announcer_;
};

}  // namespace

// Counts the sessions it hands to the edge; Promote and CloseKey are the inner listener's.
class Network::TrackingListener : public transport::Listener {
 public:
  TrackingListener(Network& network, std::shared_ptr<transport::Listener> inner)
      : network_(network), inner_(std::move(inner)) {}

  // Every accepted session passes through session_opened() before the edge sees it. One that
  // arrives after the stop is closed here and the loop goes on, until the inner accept() throws
  // because the listener closed; that exception passes through and ends the serving.
  asio::awaitable<std::shared_ptr<transport::Session>> accept() override {
    for (;;) {
      auto session = co_await inner_->accept();
      if (network_.stopping()) {
        session->close();
        continue;
      }
      network_.session_opened(session);
      co_return session;
    }
  }
  std::optional<transport::Address> addr() const override { return inner_->addr(); }
  asio::awaitable<void> close() override { co_await inner_->close(); }
  int close_key(std::string_view peer_key) override { return inner_->close_key(peer_key); }
  int promote(std::string_view peer_key) override { return inner_->promote(peer_key); }

 private:
  // A plain reference is enough while serving, because close() waits for the serving task before
  // the network can go away.
  Network& network_;
  std::shared_ptr<transport::Listener> inner_;
};

Network::Network(StartConfig config)
    : config_(std::move(config)), executor_(config_.executor), logger_(*config_.logger) {
  desktop_ = config_.desktop;
  control_ended_ = std::make_unique<async::Wakeup>(executor_);
}

Network::~Network() { close(); }

// Construction and build() are separate steps because build() leads to code that calls
// weak_from_this(), which works only once a shared_ptr owns the network. When build() throws, the
// half-built network is destroyed on the way out; its close() has run by then or runs in the
// destructor.
std::shared_ptr<Network> Network::start(StartConfig config) {
  std::shared_ptr<Network> network(new Network(std::move(config)));
  network->build();
  return network;
}

bool Network::stopping() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// The onion key, the edge, the direct listener and the collector are required: when one fails,
// what was built so far is closed and a ServiceError is thrown. A build without an edge, a missing
// port mapper, a Tor that does not start and a failed announcement are tolerated and logged. The
// order matters, since the mapper and the announcer need the bound port and the collector needs
// the endpoint and the mapper.
void Network::build() {
  const auto& seams = config_.seams;
  try {
    const auto& key_path = config_.paths.onion_key;
    std::string service_id = seams.load_onion_key
                                 ? seams.load_onion_key(key_path)
                                 : identity::load_or_create_onion_key(key_path).service_id();
    onion_address_ = service_id + ".onion";
  } catch (const std::exception& error) {
    auto failure = start_failure(logger_, "onion_key",
                                 "A chave do endereço de reserva não pôde ser lida.", error);
    // close() skips the components that are still null, so it can be called from any stage of
    // build().
    close();
    throw failure;
  }
  tor_state_.onion = onion_address_;

  try {
    EdgeConfig edge;
    edge.executor = executor_;
    edge.static_dir = config_.static_dir;
    edge.bridge_url = config_.bridge_url;
    edge.proxy_secret = config_.proxy_secret;
    edge.desktop = config_.desktop;
    // The callback can come before the collector exists; reach() then gives a card without
    // candidates.
    edge.reach = [this] { return reach(); };
    edge.registry = config_.devices;
    edge.sessions = config_.sessions;
    edge.require_approval = config_.require_approval;
    edge.approver = config_.approver;
    edge.on_event = config_.on_event;
    edge_ = seams.new_edge ? seams.new_edge(std::move(edge)) : edge::make_edge(std::move(edge));
  } catch (const ComponentMissing& error) {
    // Phones reach the direct listener but nothing serves them; the status tells why.
    logger_.warn("phone edge unavailable", {{"error", what(error)}});
    // edge_ stays null from here on, which later selects refuse_sessions() and the direct use of
    // the registry in revoke().
    missing_ = StatusError{"edge_unavailable", edge_unavailable_message};
  } catch (const std::exception& error) {
    close();
    throw ServiceError("edge_failed", "A borda do celular não pôde ser preparada.", false,
                       what(error));
  }

  UniqueFd socket;
  try {
    socket = listen_direct(seams.listen_host, seams.preferred_port);
  } catch (const std::exception& error) {
    auto failure = start_failure(logger_, "direct_listen",
                                 "O ouvinte direto não pôde abrir uma porta UDP.", error);
    close();
    throw failure;
  }
  int port = bound_port(socket.get());
  try {
    endpoint_ = seams.new_direct ? seams.new_direct(executor_, std::move(socket), config_.identity)
                                 : std::make_shared<BuiltInDirect>(executor_, std::move(socket),
                                                                   config_.identity);
    // The gate wraps the same pairing sessions the edge was given, so unknown keys are admitted
    // exactly while a pairing is active.
    direct_ = endpoint_->listen(config_.devices, std::make_shared<SessionsGate>(config_.sessions));
  } catch (const std::exception& error) {
    auto failure =
        start_failure(logger_, "direct_listen", "O ouvinte direto não pôde ser iniciado.", error);
    close();
    throw failure;
  }
  port_ = port;

  auto debug = logger_.log_function(Level::debug);
  try {
    if (seams.new_port_mapper) {
      mapper_ = seams.new_port_mapper(executor_, static_cast<std::uint16_t>(port_), debug);
    } else {
      portmap::MapperOptions mapping;
      mapping.executor = executor_;
      mapping.port = static_cast<std::uint16_t>(port_);
      mapping.log = debug;
      mapper_ = portmap::new_port_mapper(std::move(mapping));
    }
  } catch (const std::exception& error) {
    // mapper_ stays null, which the collector accepts; the desktop then does without a mapped
    // address.
    logger_.warn("gateway port mapping unavailable", {{"error", what(error)}});
  }

  try {
    CollectorConfig collector;
    collector.executor = executor_;
    // The collector gets plain pointers to the endpoint and the mapper. The network keeps owning
    // both, so they must not be replaced or reset while the collector lives.
    collector.socket = endpoint_.get();
    collector.port = port_;
    collector.stun_servers = config_.stun_servers;
    collector.mapper = mapper_.get();
    collector.on_change = [this](const CandidateSnapshot&) { candidates_changed(); };
    collector.log = debug;
    collector_ = seams.new_collector ? seams.new_collector(std::move(collector))
                                     : candidates::new_collector(std::move(collector));
  } catch (const std::exception& error) {
    // A collector closes its mapper itself, but none was created here, so the mapper is closed by
    // hand. The reset keeps close() from closing it a second time.
    if (mapper_) {
      try {
        async::run_and_wait(executor_, mapper_->close());
      } catch (const std::exception&) {
        // The network is being given up; the mapper's own failure adds nothing.
      }
      mapper_.reset();
    }
    close();
    throw ServiceError("args_invalid", "A lista de servidores STUN é inválida.", false,
                       what(error));
  }

  if (config_.tor_enabled && !config_.tor_executable.empty()) start_tor();

  // The onion listener takes part only when start_tor() succeeded, so this must come after it.
  std::vector<std::shared_ptr<transport::Listener>> sources{direct_};
  if (onion_) sources.push_back(onion_);
  merged_ = transport::MultiListener::start(executor_, sources);
  tracking_ = std::make_shared<TrackingListener>(*this, merged_);
  // Set when the serving task ends, whichever way it ends. Its presence also tells
  // close_components() that serving was started and has to be waited for.
  served_ = std::make_unique<async::Signal>(executor_);
  {
    std::lock_guard lock(mutex_);
    edge_state_ = edge_ ? "running" : "failed";
  }
  // With no edge the sessions are still accepted, but closed at once. Both coroutines use `this`
  // directly, which holds because close() waits for served_.
  asio::co_spawn(executor_, edge_ ? serve_edge(tracking_) : refuse_sessions(tracking_),
                 [this](std::exception_ptr) { served_->set(); });

  {
    std::lock_guard lock(mutex_);
    try {
      AnnouncerConfig announcer{executor_, config_.identity.public_key,
                                static_cast<std::uint16_t>(port_), debug};
      announcer_ = seams.new_announcer
                       ? seams.new_announcer(std::move(announcer))
                       : std::make_unique<BuiltInAnnouncer>(std::move(announcer));
      mdns_state_ = "announcing";
    } catch (const std::exception& error) {
      // Phones can still find the desktop through the other addresses, so a failed announcement is
      // shown in the status and does not stop the start.
      mdns_state_ = "failed";
      logger_.warn("local network announcement failed", {{"error", what(error)}});
    }
  }
  changed();
}

namespace {

// The Tor supervisor as the network sees it.
class BuiltInTor : public TorService {
 public:
  explicit BuiltInTor(TorConfig config) {
    tor::SupervisorConfig settings;
    settings.executable = config.executable;
    settings.dir = config.dir;
    settings.onion_key = config.onion_key_path;
    settings.output = std::move(config.output);
    // Left unset when nobody listens, so the supervisor does not call an empty function.
    if (config.on_state) {
      settings.on_state = [on_state = std::move(config.on_state)](const tor::State& state) {
        on_state(view(state));
      };
    }
    supervisor_ = tor::Supervisor::start(config.executor, std::move(settings));
  }

  TorState state() override { return view(supervisor_->state()); }

  std::shared_ptr<asio::ip::tcp::acceptor> forwarded() override {
    // Shares ownership of the supervisor while pointing at its acceptor, so the acceptor stays
    // valid as long as the onion listener holds it, even after this object is gone.
    return {supervisor_, &supervisor_->listener()};
  }

  asio::awaitable<void> close() override {
    // The supervisor reports a bad stop as text. It becomes an exception here because that is how
    // the network expects components to fail.
    std::string failure = co_await supervisor_->close();
    if (!failure.empty()) throw std::runtime_error(failure);
  }

 private:
  static TorState view(const tor::State& state) {
    TorState seen;
    seen.phase = state.phase;
    seen.address = state.address;
    seen.progress = state.bootstrap.progress;
    // Only the presence of a warning is passed on, not its text.
    seen.bootstrap_warning = !state.bootstrap.warning.empty();
    seen.published = state.published;
    seen.address_mismatch = state.address_mismatch;
    return seen;
  }

  std::shared_ptr<tor::Supervisor> supervisor_;
};

// The built-in onion listener: TLS over the connections Tor forwards, in control mode.
std::shared_ptr<transport::Listener> listen_onion(TorService& tor, const Identity& identity,
                                                  std::shared_ptr<DeviceRegistry> registry,
                                                  std::shared_ptr<transport::PairingGate> gate) {
  transport::onion::ListenOptions options;
  options.control = true;
  return transport::onion::OnionListener::listen(tor.forwarded(), identity.keys,
                                                 std::move(registry), std::move(gate), options);
}

}  // namespace

// Starts Tor and then the listener for the connections it forwards. Either failure leaves onion_
// null and is reported as a "failed" state with its own code, "tor_unavailable" or "tor_listener";
// the network goes on with the direct transport.
void Network::start_tor() {
  const auto& seams = config_.seams;
  // Set before the start, because output can arrive as soon as the process runs, even if the start
  // then fails; close() uses it to log an unfinished last line.
  tor_log_used_ = true;
  try {
    TorConfig tor;
    tor.executor = executor_;
    tor.executable = config_.tor_executable;
    tor.dir = config_.paths.tor;
    tor.onion_key_path = config_.paths.onion_key;
    tor.output = [this](std::string_view bytes) { tor_output(bytes); };
    tor.on_state = [this](const TorState& state) { tor_changed(state); };
    tor_ = seams.start_tor ? seams.start_tor(std::move(tor))
                           : std::make_unique<BuiltInTor>(std::move(tor));
  } catch (const std::exception& error) {
    logger_.warn("tor did not start", {{"error", what(error)}});
    set_tor_state({"failed", 0, onion_address_, false, "tor_unavailable"});
    return;
  }
  try {
    auto gate = std::make_shared<SessionsGate>(config_.sessions);
    onion_ = seams.listen_onion
                 ? seams.listen_onion(*tor_, config_.identity, config_.devices, gate)
                 : listen_onion(*tor_, config_.identity, config_.devices, gate);
  } catch (const std::exception& error) {
    logger_.warn("onion listener did not start", {{"error", what(error)}});
    try {
      // A Tor with no listener behind it would publish an address that nobody answers, so it is
      // stopped and dropped. The reset also keeps close_components() from closing it again.
      async::run_and_wait(executor_, tor_->close());
    } catch (const std::exception&) {
      // The service is abandoned; its failure to stop changes nothing here.
    }
    tor_.reset();
    set_tor_state({"failed", 0, onion_address_, false, "tor_listener"});
    return;
  }
  // Control channels over Tor come from this second accept loop, not from the sessions. A listener
  // that does not offer them still serves ordinary sessions.
  if (auto controls = std::dynamic_pointer_cast<transport::ControlListener>(onion_)) {
    asio::co_spawn(executor_, accept_onion_controls(weak_from_this(), controls), asio::detached);
  }
  // tor_changed() may already have run on another thread and stored a newer state. The state read
  // here is therefore kept only if the stored one is still "disabled", so that it cannot overwrite
  // a later report.
  TorStatus current = tunnel::tor_status(tor_->state());
  if (current.onion.empty()) current.onion = onion_address_;
  bool stored = false;
  {
    std::lock_guard lock(mutex_);
    if (tor_state_.state == "disabled") {
      tor_state_ = current;
      stored = true;
    }
  }
  // changed() is not called here, because build() does so once at its end.
  if (stored && config_.on_tor_state) config_.on_tor_state(current);
}

// Holds the network weakly, so this detached loop cannot keep it alive; it ends when the listener
// closes and accept_control() throws.
asio::awaitable<void> Network::accept_onion_controls(
    std::weak_ptr<Network> weak, std::shared_ptr<transport::ControlListener> listener) {
  for (;;) {
    std::shared_ptr<transport::ControlSession> session;
    try {
      session = co_await listener->accept_control();
    } catch (const std::exception&) {
      co_return;  // the listener closed
    }
    // The strong reference lasts for one round and is released before the next wait.
    auto self = weak.lock();
    if (!self || self->stopping()) {
      session->close();
      continue;
    }
    self->serve_control(std::move(session));
  }
}

// An edge should serve until it is told to close, so a plain return counts as a failure just as an
// exception does, with "edge stopped" as the text.
asio::awaitable<void> Network::serve_edge(std::shared_ptr<transport::Listener> listener) {
  std::string failure = "edge stopped";
  try {
    co_await edge_->serve(*listener);
  } catch (const std::exception& error) {
    failure = what(error);
  }
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    // During close() the edge is meant to end, so that is neither logged as an error nor shown as
    // "failed".
    if (!stopped_) {
      edge_state_ = "failed";
      report = true;
    }
  }
  if (report) {
    logger_.error("edge server stopped", {{"error", failure}});
    changed();
  }
}

// Keeps taking sessions so that phones are turned away at once instead of waiting for an answer.
// The sessions come through TrackingListener and are briefly counted like any other.
asio::awaitable<void> Network::refuse_sessions(std::shared_ptr<transport::Listener> listener) {
  for (;;) {
    std::shared_ptr<transport::Session> session;
    try {
      session = co_await listener->accept();
    } catch (const std::exception&) {
      co_return;  // the listener closed
    }
    session->close();
  }
}

// Counts the session, starts its control channel if it has one, and leaves a watcher that takes
// the count back when the session ends.
void Network::session_opened(const std::shared_ptr<transport::Session>& session) {
  std::string key = session->peer_key();
  std::string transport = session->transport();
  {
    std::lock_guard lock(mutex_);
    // Counted per key and transport, because one phone can hold several sessions: two direct and
    // one over Tor are kept as direct 2 and tor 1, and the key is forgotten when both reach zero.
    ++live_[key][transport];
    if (transport == "direct") ++counts_.direct;
    if (transport == "tor") ++counts_.tor;
    // Ended sessions are dropped whenever a new one comes, so the list does not grow with every
    // session ever opened.
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
    sessions_.push_back(session);
  }
  // Only a direct session is asked for its control channel here; those over Tor arrive in
  // accept_onion_controls(), and taking them here as well could serve one twice.
  if (transport == "direct") {
    if (auto control = std::dynamic_pointer_cast<transport::ControlSession>(session)) {
      serve_control(std::move(control));
    }
  }
  // The watcher owns the session but not the network, so a session that lasts long does not hold
  // up the network's destruction.
  std::weak_ptr<Network> weak = weak_from_this();
  asio::co_spawn(
      executor_,
      [weak, session, key, transport]() -> asio::awaitable<void> {
        co_await session->wait_done();
        auto self = weak.lock();
        if (!self) co_return;
        {
          std::lock_guard lock(self->mutex_);
          // Returning when the key is gone also protects counts_: close() zeroes it together with
          // live_, and a late decrement would make it negative.
          auto peer = self->live_.find(key);
          if (peer == self->live_.end()) co_return;  // the network stopped and forgot it
          if (--peer->second[transport] <= 0) peer->second.erase(transport);
          if (peer->second.empty()) self->live_.erase(peer);
          if (transport == "direct") --self->counts_.direct;
          if (transport == "tor") --self->counts_.tor;
        }
        self->changed();
      },
      asio::detached);
  changed();
}

// One phone's control channel and what wakes it to send the reach card and the candidates.
struct Network::ControlPeer {
  std::shared_ptr<rendezvous::Conn> conn;
  async::Wakeup wake;
};

// The check of stopped_ and the increment share one lock. close() sets stopped_ before it reads
// control_tasks_, so a task is either counted and waited for or not started at all.
void Network::serve_control(std::shared_ptr<transport::ControlSession> session) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    ++control_tasks_;
  }
  // close() waits for every control task, so they may hold the network by reference.
  asio::co_spawn(executor_, run_control(std::move(session)), [this](std::exception_ptr) {
    {
      std::lock_guard lock(mutex_);
      --control_tasks_;
    }
    // Raised after the decrement, so that close_controls() sees the new count when it wakes.
    control_ended_->raise();
  });
}

// Runs one phone's control channel from the handshake to its end: it accepts the channel,
// registers it in controls_ so that new candidates can wake it, pushes on each wake or timer, and
// removes itself afterwards. It blocks nothing, as each wait is a coroutine.
asio::awaitable<void> Network::run_control(std::shared_ptr<transport::ControlSession> session) {
  std::string key = session->peer_key();
  std::string transport = session->transport();
  const auto& seams = config_.seams;
  rendezvous::Config settings;
  settings.role = rendezvous::Role::desktop;
  settings.local_key = config_.identity.public_key_text;
  // Punch requests that arrive on this channel go out through the direct endpoint, even when the
  // channel itself runs over Tor.
  settings.puncher = endpoint_;
  // The key and the transport are copied into the callback, since it runs later, while the channel
  // is in use.
  settings.handler.path_report = [this, key, transport](const rendezvous::PathReport& report) {
    path_changed(key, transport, report);
  };
  auto debug = logger_.log_function(Level::debug);
  settings.handler.punch_served = [debug](const rendezvous::PunchResult& result) {
    debug("rendezvous: served punch " + std::to_string(result.request) + ": " +
          std::to_string(result.report.sent) + " probes, " +
          std::to_string(result.report.acknowledged.size()) + " answered");
  };
  settings.logf = debug;
  settings.ping_interval = seams.control_ping_interval;
  settings.idle_timeout = seams.control_idle_timeout;

  std::shared_ptr<rendezvous::Conn> conn;
  try {
    conn = co_await rendezvous::Conn::accept(*session, std::move(settings));
  } catch (const std::exception&) {
    co_return;  // no channel, or one that broke the protocol before its hello
  }
  auto peer = std::make_shared<ControlPeer>(ControlPeer{conn, async::Wakeup(executor_)});
  {
    std::lock_guard lock(mutex_);
    // The stop may have come while accept() was waiting. Such a peer is not registered, and its
    // channel is closed just below.
    if (!stopped_) controls_.push_back(peer);
  }
  if (stopping()) {
    co_await conn->close();
    co_return;
  }
  // Zero or a negative setting means the default of 300 s.
  auto refresh = seams.control_refresh > 0ms
                     ? std::chrono::nanoseconds(seams.control_refresh)
                     : std::chrono::nanoseconds(control_refresh_default);
  asio::steady_timer timer(executor_);
  // Makes the first push due right away instead of after a change of candidates or a whole refresh
  // period.
  peer->wake.raise();
  while (!conn->done()) {
    timer.expires_after(refresh);
    // Waits for the first of three things: new candidates, the end of the channel or the refresh
    // time. The `||` operator cancels the two waits that lose, so none is left over for the next
    // round.
    co_await (peer->wake.async_wait(asio::use_awaitable) || conn->wait_done() ||
              timer.async_wait(asio::use_awaitable));
    if (conn->done()) break;
    co_await push_reach(*peer);
  }
  {
    // Taken out before the channel is closed, so that candidates_changed() no longer wakes a peer
    // with nothing left to send to.
    std::lock_guard lock(mutex_);
    std::erase(controls_, peer);
  }
  std::string ended = "closed";
  try {
    // The stored exception is rethrown just to read its text; a null one means an orderly end,
    // logged as "closed".
    if (auto failure = conn->err()) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    ended = what(error);
  }
  logger_.debug("control channel ended", {{"error", ended}});
  co_await conn->close();
}

// Builds a fresh card and list from the current name and snapshot and sends both. Failures are
// logged at debug level and go no further, so the channel stays up and the next wake or refresh
// tries again.
asio::awaitable<void> Network::push_reach(ControlPeer& peer) {
  std::vector<pairing::Candidate> list;
  if (collector_) list = candidates::pairing_candidates(collector_->snapshot());
  candidates::Card card;
  try {
    card = candidates::new_card(current_desktop(), qr_onion(), std::chrono::nanoseconds(0), list,
                                std::chrono::system_clock::now());
  } catch (const std::exception& error) {
    logger_.debug("reach card not built", {{"error", what(error)}});
    co_return;
  }
  // The card goes first, and when it fails the candidates are not tried.
  auto send = [&]() -> asio::awaitable<void> {
    try {
      co_await peer.conn->send_reach_update(std::move(card));
    } catch (const std::exception& error) {
      logger_.debug("reach card not sent", {{"error", what(error)}});
      co_return;
    }
    try {
      co_await peer.conn->send_candidates(
          list, std::chrono::duration_cast<std::chrono::milliseconds>(control_candidates_ttl));
    } catch (const std::exception& error) {
      logger_.debug("control candidates not sent", {{"error", what(error)}});
    }
  };
  try {
    // One limit of 5 s covers both messages together, so a phone that stops reading cannot hold
    // this task for longer than that per push.
    co_await async::within(control_send_time, send());
  } catch (const std::exception& error) {
    logger_.debug("control candidates not sent", {{"error", what(error)}});
  }
}

void Network::path_changed(const std::string& key, const std::string& transport,
                           const rendezvous::PathReport& report) {
  if (!config_.on_event) return;
  // Events name the device, not its key, so the registry translates it; without a registry the id
  // is empty.
  std::string device_id = config_.devices ? config_.devices->registered_key(key) : "";
  config_.on_event("path.changed", {{"deviceId", device_id},
                                    {"transport", transport},
                                    {"path", report.path},
                                    {"address", report.address},
                                    {"rttMs", report.rtt_ms},
                                    {"reason", report.reason}});
}

// Ends every control channel and waits for the control tasks. Closing the sessions ends a task
// still waiting for its channel.
asio::awaitable<void> Network::close_controls() {
  std::vector<std::weak_ptr<transport::Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and closed outside it, so that no session code runs while mutex_ is
    // held.
    sessions = sessions_;
  }
  for (auto& weak : sessions) {
    if (auto session = weak.lock()) session->close();
  }
  // Each round looks at the count and the registered peers again, because a task may have
  // registered its channel since the last look. As the count decides, it does not matter how many
  // tasks ended before one wake. With stopped_ set no task is added, so the count can only fall.
  for (;;) {
    std::vector<std::shared_ptr<ControlPeer>> peers;
    {
      std::lock_guard lock(mutex_);
      if (control_tasks_ == 0) co_return;
      peers = controls_;
    }
    for (auto& peer : peers) co_await peer->conn->close();
    co_await control_ended_->async_wait(asio::use_awaitable);
  }
}

void Network::tor_changed(const TorState& state) {
  {
    std::lock_guard lock(mutex_);
    // Once the network stops, only the final "stopped" report still counts; late progress reports
    // would bring back a state that is being taken down.
    if (stopped_ && state.phase != "stopped") return;
  }
  TorStatus status = tunnel::tor_status(state);
  // Tor may not have reported its address yet, but it is known from the key since build().
  if (status.onion.empty()) status.onion = onion_address_;
  set_tor_state(std::move(status));
}

// Repeated reports of the same state end here, so listeners hear of real changes only. Both
// callbacks run after the lock is released.
void Network::set_tor_state(TorStatus status) {
  bool differed = false;
  {
    std::lock_guard lock(mutex_);
    differed = !(tor_state_ == status);
    tor_state_ = status;
  }
  if (!differed) return;
  if (config_.on_tor_state) config_.on_tor_state(status);
  changed();
}

void Network::candidates_changed() {
  // Used as a latch for wait_candidates(): the first collection opens it, and later calls do
  // nothing.
  first_candidates_.cancel();
  {
    std::lock_guard lock(mutex_);
    // Wakes each control task so that connected phones get the new addresses now and not at the
    // next refresh.
    for (auto& peer : controls_) peer->wake.raise();
  }
  changed();
}

// Output comes in pieces that need not end at a line break, so the unfinished part is kept for the
// next call. "ab\ncd" logs "ab" and keeps "cd"; a following "e\n" then logs "cde". Empty lines are
// skipped.
void Network::tor_output(std::string_view bytes) {
  std::lock_guard lock(tor_log_mutex_);
  tor_log_buffer_.append(bytes);
  std::size_t start = 0;
  for (auto newline = tor_log_buffer_.find('\n', start); newline != std::string::npos;
       newline = tor_log_buffer_.find('\n', start)) {
    if (newline > start) {
      logger_.info("tor", {{"line", tor_log_buffer_.substr(start, newline - start)}});
    }
    start = newline + 1;
  }
  tor_log_buffer_.erase(0, start);
  // Output without line breaks would otherwise grow the buffer without bound. At more than 4096
  // bytes the piece is logged as a line of its own, and what follows starts a new one.
  if (tor_log_buffer_.size() > tor_line_limit) {
    logger_.info("tor", {{"line", tor_log_buffer_}});
    tor_log_buffer_.clear();
  }
}

void Network::flush_tor_output() {
  std::lock_guard lock(tor_log_mutex_);
  if (!tor_log_buffer_.empty()) logger_.info("tor", {{"line", tor_log_buffer_}});
  tor_log_buffer_.clear();
}

// Joins the address and port 443 as in "abc.onion:443". An address that contains a colon is put in
// brackets first, to keep the port apart.
std::string Network::qr_onion() const {
  std::string port = ":" + std::to_string(onion_port);
  if (onion_address_.find(':') != std::string::npos) return "[" + onion_address_ + "]" + port;
  return onion_address_ + port;
}

OrderedJson Network::reach() {
  OrderedJson card;
  card["onion"] = qr_onion();
  card["publicKey"] = "";
  OrderedJson candidates = OrderedJson::array();
  if (collector_) {
    for (const auto& candidate : collector_->snapshot().candidates) {
      // The card carries at most 16 candidates, the first ones in the snapshot's order.
      if (candidates.size() == 16) break;
      candidates.push_back({{"t", candidate.type}, {"a", candidate.address}});
    }
  }
  card["candidates"] = std::move(candidates);
  return card;
}

// Callers release mutex_ first, because the callback may go on to call status(), which takes it
// again.
void Network::changed() {
  if (config_.on_change) config_.on_change();
}

// Copies the guarded fields in one go, then asks the collector after releasing the lock. The
// collector's own callback, candidates_changed(), takes mutex_, so calling into the collector with
// it held could leave two threads waiting for each other.
NetStatus Network::status() {
  NetStatus status;
  bool stun_configured = false;
  {
    std::lock_guard lock(mutex_);
    status.edge = edge_state_;
    status.tor = tor_state_;
    status.mdns = mdns_state_;
    status.sessions = counts_;
    // The missing edge is reported only while the network runs; a stopped one shows no error.
    if (!stopped_) status.error = missing_;
    stun_configured = !config_.stun_servers.empty();
  }
  if (!direct_) {
    status.direct.state = "failed";
    return status;
  }
  status.direct.state = "listening";
  status.direct.port = port_;
  if (collector_) {
    fill_direct_from_snapshot(status, collector_->snapshot(), stun_configured,
                              std::chrono::system_clock::now());
  }
  return status;
}

// Includes tasks still waiting for their channel to be accepted, so it can be higher than the
// number of entries in controls_.
std::size_t Network::held_controls() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(control_tasks_);
}

TorStatus Network::tor_status() {
  std::lock_guard lock(mutex_);
  return tor_state_;
}

// Gives each transport once, however many sessions it has, and an empty list for a key with no
// live session.
std::vector<std::string> Network::transports_of(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> transports;
  if (auto peer = live_.find(key); peer != live_.end()) {
    for (const auto& [transport, count] : peer->second) {
      if (count > 0) transports.push_back(transport);
    }
  }
  return transports;
}

// Blocks the caller until the device is revoked and its connections are closed. The edge does all
// of it when there is one; otherwise the registry is updated here, the event is sent and the
// sessions are closed through the listener. Sockets then stay at 0, as without an edge there are
// none.
RevokedConnections Network::revoke(const std::string& device_id) {
  RevokedConnections closed;
  if (edge_) {
    closed = async::run_and_wait(executor_, edge_->revoke(device_id));
  } else {
    // Read before the revocation, because the sessions are found by the device's key and not by
    // its id.
    auto device = config_.devices->get(device_id);
    config_.devices->revoke(device_id);
    if (config_.on_event)
      config_.on_event("devices.changed", {{"deviceId", device_id}, {"revoked", true}});
    if (device && tracking_) closed.sessions = tracking_->close_key(device->device_key);
  }
  changed();
  return closed;
}

Desktop Network::current_desktop() {
  std::lock_guard lock(mutex_);
  return desktop_;
}

// Waits for the first collection, but no longer than `limit`, and returns the snapshot as it is
// then, possibly still empty. One thread cannot wait on two signals at once, so it waits in steps
// of 50 ms and looks at `stop` in between. A limit of 120 ms gives steps of about 50, 50 and 20
// ms.
CandidateSnapshot Network::wait_candidates(const Cancellation& stop,
                                           std::chrono::milliseconds limit) {
  if (!collector_) return {};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stop.cancelled() && std::chrono::steady_clock::now() < deadline) {
    if (first_candidates_.wait_until(std::min(deadline, std::chrono::steady_clock::now() + 50ms))) {
      break;
    }
  }
  return collector_->snapshot();
}

// The name is kept in desktop_ for the reach cards and given to the edge separately. No control
// channel is woken, so connected phones learn it with their next push.
void Network::apply(const std::string& name, bool require_approval) {
  {
    std::lock_guard lock(mutex_);
    desktop_.n = name;
  }
  if (edge_) {
    edge_->set_desktop_name(name);
    edge_->set_require_approval(require_approval);
  }
  changed();
}

// Collects the candidates again for up to 3 s and then renews the announcement. A `stop` that has
// already ended skips the collection but not the announcement.
void Network::refresh(const Cancellation& stop) {
  if (collector_ && !stop.cancelled()) {
    try {
      async::run_and_wait(executor_, async::within(refresh_time, collector_->collect()));
    } catch (const std::exception&) {
      // A failed collection leaves the last snapshot, which the status shows.
    }
  }
  if (announcer_) {
    std::string failure;
    try {
      async::run_and_wait(executor_, announcer_->refresh());
    } catch (const std::exception& error) {
      failure = what(error);
    }
    {
      // Set on success too, so an announcement that failed earlier shows as "announcing" again
      // once a refresh works.
      std::lock_guard lock(mutex_);
      mdns_state_ = failure.empty() ? "announcing" : "failed";
    }
    if (!failure.empty()) logger_.warn("local network announcement failed", {{"error", failure}});
  }
  changed();
}

// Runs a collection and a gateway probe side by side, so the caller waits for about one `limit`
// and not two. No result in `probe` means that there is no mapper or that it failed or ran out of
// time.
Network::Diagnosis Network::diagnose(std::chrono::milliseconds limit) {
  Diagnosis diagnosis;
  diagnosis.mapper = mapper_ != nullptr;
  auto collect = [this, limit]() -> asio::awaitable<void> {
    if (!collector_) co_return;
    // The exception must stop here: the `&&` below cancels the other operation when one of them
    // throws, and a failed collection would then cost the probe its result.
    try {
      co_await async::within(limit, collector_->collect());
    } catch (const std::exception&) {
      // The diagnostics report whatever the last collection found.
    }
  };
  auto probe = [this, limit]() -> asio::awaitable<std::optional<ProbeResult>> {
    if (!mapper_) co_return std::nullopt;
    try {
      co_return co_await async::within(limit, mapper_->probe());
    } catch (const std::exception&) {
      co_return std::nullopt;  // reported as the router not answering
    }
  };
  diagnosis.probe =
      async::run_and_wait(executor_, [&]() -> asio::awaitable<std::optional<ProbeResult>> {
        // The collection yields nothing, so `&&` returns the probe's result alone.
        co_return co_await (collect() && probe());
      }());
  return diagnosis;
}

// Takes the components down from the phone side inwards, each step after the tasks that use it
// have ended. A failing step is turned into a value by attempt(), so the ones after it still run.
asio::awaitable<void> Network::close_components() {
  auto warn_on_failure = [this](const char* message, std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      logger_.warn(message, {{"error", what(error)}});
    }
  };
  // Hands the exception back as a pointer, null on success, so each caller can choose between a
  // warning and silence.
  auto attempt = [](asio::awaitable<void> step) -> asio::awaitable<std::exception_ptr> {
    try {
      co_await std::move(step);
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  };
  // Open connections get 3 s to finish before the edge forces them. Without served_ nothing was
  // ever served, so there is nothing to wind down.
  if (edge_ && served_) {
    warn_on_failure(
        "edge did not close cleanly",
        co_await attempt(edge_->close(std::chrono::steady_clock::now() + edge_close_time)));
  }
  // The edge closes the listener it serves; closing it here too ends a serving task that had
  // not reached its listener yet, and the task that refuses sessions when there is no edge.
  // Listeners report nothing here but that they were closed already.
  if (merged_) {
    co_await attempt(merged_->close());
  } else {
    // Reached when build() gave up before the listeners were merged.
    if (direct_) co_await attempt(direct_->close());
    if (onion_) co_await attempt(onion_->close());
  }
  // The serving task uses the edge and this network, so nothing further is torn down until it has
  // ended.
  if (served_) co_await served_->async_wait(asio::use_awaitable);
  // Must come before the endpoint and the collector are closed, since control tasks punch through
  // the one and read snapshots from the other.
  co_await close_controls();
  if (endpoint_) co_await attempt(endpoint_->close());
  if (announcer_) {
    warn_on_failure("local network announcement not withdrawn",
                    co_await attempt(announcer_->close()));
  }
  // The collector closes the mapper it was given, so the mapper is closed directly only when there
  // is no collector.
  if (collector_) {
    warn_on_failure("gateway mapping not released", co_await attempt(collector_->close()));
  } else if (mapper_) {
    co_await attempt(mapper_->close());
  }
  if (tor_) warn_on_failure("tor did not stop cleanly", co_await attempt(tor_->close()));
}

// The first call does the work and blocks until the components are down; a later one returns at
// once, even if the first is still busy. mutex_ is released before the wait, because the tasks
// being waited for need it to finish.
void Network::close() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  async::run_and_wait(executor_, close_components());
  // Comes after Tor has been closed, so that its last words are in the buffer.
  if (tor_log_used_) flush_tor_output();

  // The endpoint and the listeners end their sessions; one a component kept open would keep its
  // watcher waiting for good.
  std::vector<std::weak_ptr<transport::Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list under the lock leaves this call as the only one that handles these
    // sessions.
    sessions.swap(sessions_);
  }
  for (auto& weak : sessions) {
    if (auto session = weak.lock()) session->close();
  }
  // The final state is written last, over anything the components reported while closing. Clearing
  // live_ makes watchers that wake later return without touching the counts.
  std::lock_guard lock(mutex_);
  edge_state_ = "stopped";
  mdns_state_ = "disabled";
  tor_state_ = {"disabled", 0, onion_address_, false, ""};
  counts_ = {};
  live_.clear();
}

}  // namespace quenda::tunnel
