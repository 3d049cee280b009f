// One started set of the components that make the desktop reachable, built in a fixed order and
// stopped in the reverse order. The components run on the network's executor; the methods here
// are called by the stdio service's own threads, which hand work to the executor and wait for it
// there, never on one of the executor's threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "async/signal.h"
#include "rendezvous/conn.h"
#include "sidecar/cancel.h"
#include "sidecar/components.h"
#include "sidecar/status.h"

namespace quenda::tunnel {

// The network settings and the component constructors; an unset constructor means the built-in
// component.
struct NetworkConfig {
  std::string listen_host;                               // empty: every address
  int preferred_port = 0;                                // 0 or less: 4740
  std::optional<std::vector<std::string>> stun_servers;  // unset: the default servers
  std::chrono::milliseconds state_interval{0};           // 0: 250 ms between net.state events
  // The phones' control channels: pings, the silence that drops a phone, and how often a
  // control peer resends the reach card and the candidates. 0: 10 s, 30 s and 300 s.
  std::chrono::milliseconds control_ping_interval{0};
  std::chrono::milliseconds control_idle_timeout{0};
  std::chrono::milliseconds control_refresh{0};

  std::function<Identity(const Paths&, const std::string& name)> open_identity;
  std::function<std::shared_ptr<pairing::Registry>(const Identity&, const Paths&)> open_registry;
  // The onion service id (56 characters) of the key at the path, created when missing.
  std::function<std::string(const std::filesystem::path&)> load_onion_key;
  std::function<std::unique_ptr<Edge>(EdgeConfig)> new_edge;
  std::function<std::shared_ptr<DirectEndpoint>(boost::asio::any_io_executor, UniqueFd socket,
                                                const Identity&)>
      new_direct;
  std::function<std::unique_ptr<PortMapper>(boost::asio::any_io_executor, std::uint16_t port,
                                            LogFunction)>
      new_port_mapper;
  std::function<std::unique_ptr<CandidateCollector>(CollectorConfig)> new_collector;
  std::function<std::unique_ptr<TorService>(TorConfig)> start_tor;
  std::function<std::shared_ptr<transport::Listener>(TorService&, const Identity&,
                                                     std::shared_ptr<DeviceRegistry>,
                                                     std::shared_ptr<transport::PairingGate>)>
      listen_onion;
  std::function<std::unique_ptr<Announcer>(AnnouncerConfig)> new_announcer;
};

// Two public STUN servers, on ports 3478 and 19302.
const std::vector<std::string>& default_stun_servers();

struct StartConfig {
  boost::asio::any_io_executor executor;  // where the network runs
  Paths paths;
  Logger* logger = nullptr;
  Identity identity;
  Desktop desktop;
  std::shared_ptr<pairing::Registry> devices;
  std::shared_ptr<pairing::Sessions> sessions;
  Approver approver;
  bool require_approval = false;
  std::string static_dir;
  std::string bridge_url;
  std::string proxy_secret;
  std::vector<std::string> stun_servers;
  bool tor_enabled = true;
  std::string tor_executable;
  NetworkConfig seams;
  EventSink on_event;
  std::function<void()> on_change;
  std::function<void(const TorStatus&)> on_tor_state;
};

class Network : public std::enable_shared_from_this<Network> {
 public:
  // Builds every component in order; on a failure closes what was built and throws ServiceError.
  // The phone edge and the candidates collector may be missing from this build: the network then
  // runs without them and its status says so.
  static std::shared_ptr<Network> start(StartConfig config);

  ~Network();

  // Stops everything in reverse order. Safe to call more than once.
  void close();

  // What the network knows of the status (state left "stopped").
  NetStatus status();
  TorStatus tor_status();
  Desktop current_desktop();
  const std::string& onion_address() const { return onion_address_; }

  // Waits up to `limit` (or until `stop` ends) for the first candidates.
  CandidateSnapshot wait_candidates(const Cancellation& stop, std::chrono::milliseconds limit);
  void apply(const std::string& name, bool require_approval);
  void refresh(const Cancellation& stop);
  // Collects the candidates again and asks the port mapper what the gateway offers, both within
  // `limit`; nullopt for a probe that failed or ran out of time, and no probe without a mapper.
  struct Diagnosis {
    bool mapper = false;
    std::optional<ProbeResult> probe;
  };
  Diagnosis diagnose(std::chrono::milliseconds limit);

  // The onion address with port 443, as the pairing code and reach cards carry it.
  std::string qr_onion() const;
  // The transports ("direct", "tor") with an open session of this key, ascending.
  std::vector<std::string> transports_of(const std::string& key);
  // Revokes through the edge, which closes the device's connections; without an edge, revokes in
  // the registry and closes the device's sessions itself.
  RevokedConnections revoke(const std::string& device_id);

  // Serves the control channel of a session of a registered key as a rendezvous connection in
  // the desktop role until the channel or the network ends: the reach card and the candidates go
  // out at start, whenever the candidates change and every refresh period; punch requests are
  // served with the direct endpoint, path reports become "path.changed". Sessions that never
  // open a control channel end the task when they end.
  void serve_control(std::shared_ptr<transport::ControlSession> session);

  // The listener the edge serves (the merged listener, counting sessions); null before start.
  std::shared_ptr<transport::Listener> served_listener() const { return tracking_; }
  // The onion listener; null while Tor is off or failed to start.
  std::shared_ptr<transport::Listener> onion_listener() const { return onion_; }
  // Control channels being served now, over either transport.
  std::size_t held_controls();
  // The direct endpoint; null when it was not built.
  std::shared_ptr<DirectEndpoint> direct_endpoint() const { return endpoint_; }

 private:
  class TrackingListener;
  struct ControlPeer;

  explicit Network(StartConfig config);
  void build();
  void start_tor();
  // Serves every control session of the onion listener until it closes.
  static boost::asio::awaitable<void> accept_onion_controls(
      std::weak_ptr<Network> weak, std::shared_ptr<transport::ControlListener> listener);
  boost::asio::awaitable<void> serve_edge(std::shared_ptr<transport::Listener> listener);
  boost::asio::awaitable<void> refuse_sessions(std::shared_ptr<transport::Listener> listener);
  boost::asio::awaitable<void> close_components();
  void session_opened(const std::shared_ptr<transport::Session>& session);
  boost::asio::awaitable<void> run_control(std::shared_ptr<transport::ControlSession> session);
  boost::asio::awaitable<void> push_reach(ControlPeer& peer);
  boost::asio::awaitable<void> close_controls();
  void path_changed(const std::string& key, const std::string& transport,
                    const rendezvous::PathReport& report);
  void tor_changed(const TorState& state);
  void set_tor_state(TorStatus status);
  void candidates_changed();
  void tor_output(std::string_view bytes);
  void flush_tor_output();
  OrderedJson reach();
  void changed();
  bool stopping();

  StartConfig config_;
  boost::asio::any_io_executor executor_;
  Logger& logger_;
  std::string onion_address_;
  std::unique_ptr<Edge> edge_;
  std::shared_ptr<DirectEndpoint> endpoint_;
  std::shared_ptr<transport::Listener> direct_;
  int port_ = 0;
  std::unique_ptr<PortMapper> mapper_;
  std::unique_ptr<CandidateCollector> collector_;
  std::unique_ptr<TorService> tor_;
  std::shared_ptr<transport::Listener> onion_;
  std::shared_ptr<transport::Listener> merged_;
  std::shared_ptr<transport::Listener> tracking_;
  std::unique_ptr<Announcer> announcer_;
  std::unique_ptr<async::Signal> served_;  // set once the serving task has ended
  Cancellation first_candidates_;

  std::mutex tor_log_mutex_;
  std::string tor_log_buffer_;
  bool tor_log_used_ = false;

  std::mutex mutex_;
  bool stopped_ = false;
  Desktop desktop_;
  std::string edge_state_ = "stopped";
  std::optional<StatusError> missing_;  // a part this build lacks, shown in the status
  TorStatus tor_state_;
  std::string mdns_state_ = "disabled";
  std::map<std::string, std::map<std::string, int>> live_;
  SessionCounts counts_;
  // Every session handed to the edge, so that one a component kept open is closed at the end.
  std::vector<std::weak_ptr<transport::Session>> sessions_;
  // The control peers with an established connection, and every control task still running.
  std::vector<std::shared_ptr<ControlPeer>> controls_;
  int control_tasks_ = 0;
  std::unique_ptr<async::Wakeup> control_ended_;  // raised as each control task ends
};

// The UDP socket of the direct transport: `host`:`port` (4740 for 0 or less), else the same host
// on any free port. Throws std::runtime_error with both failures.
UniqueFd listen_direct(const std::string& host, int port);

}  // namespace quenda::tunnel
