// The state behind every request once the handshake is done: the identity and registry once
// opened, the running network, the last start failure and the Tor status last reported. Every
// event line of the program passes through emit().
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "async/pool.h"
#include "rpc/writer.h"
#include "sidecar/approval.h"
#include "sidecar/emitter.h"
#include "sidecar/network.h"
#include "sidecar/status.h"

namespace quenda::tunnel {

struct RuntimeOptions {
  Paths paths;
  Logger* logger = nullptr;
  std::string tor_executable;
  NetworkConfig network;
};

class Runtime {
 public:
  Runtime(rpc::Writer& writer, RuntimeOptions options);
  ~Runtime() { close(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the network under the command lock, then closes the state emitter (one last
  // "net.state" when the status changed) and ends the network's threads. A second call does
  // nothing.
  void close();

  // Writes an event line now; an empty name or a failed write drops it.
  void emit(std::string_view name, OrderedJson data);

  // Command bodies. `session` ends when the service stops. They throw ServiceError (or another
  // exception, which the dispatcher reports as "internal").
  OrderedJson net_start(const Cancellation& session, const OrderedJson& args);
  OrderedJson net_stop(const OrderedJson& args);
  OrderedJson net_status(const OrderedJson& args);
  OrderedJson net_refresh(const Cancellation& session, const OrderedJson& args);
  OrderedJson tor_status(const OrderedJson& args);
  OrderedJson diagnostics_run(const Cancellation& session, const OrderedJson& args);
  OrderedJson pair_begin(const Cancellation& session, const OrderedJson& args);
  OrderedJson pair_cancel(const OrderedJson& args);
  // pair.approve (true) and pair.deny (false).
  OrderedJson pair_decision(const OrderedJson& args, bool approve);
  OrderedJson devices_list(const OrderedJson& args);
  OrderedJson devices_rename(const OrderedJson& args);
  OrderedJson devices_revoke(const OrderedJson& args);
  OrderedJson devices_rotate_token(const OrderedJson& args);

  // The edge's wait for the desktop's decision on a pairing request.
  boost::asio::awaitable<void> await_approval(ApprovalRequest request);

  // Where the network runs.
  boost::asio::any_io_executor executor() { return pool_.executor(); }

  NetStatus status();

 private:
  std::shared_ptr<Network> current();
  void emit_tor(const TorStatus& status);
  void set_last_error(const std::exception& error);
  void stop_network();
  void open_identity(const std::string& name);
  std::shared_ptr<pairing::Registry> open_registry(const Identity& identity);
  std::shared_ptr<pairing::Registry> registry();
  OrderedJson device_view(const pairing::Device& device);

  rpc::Writer& writer_;
  RuntimeOptions options_;
  Logger& logger_;
  async::Pool pool_{async::Pool::default_threads()};
  std::unique_ptr<StateEmitter> emitter_;
  bool closed_ = false;

  std::mutex command_mutex_;  // network start and stop, device revocation and closing
  std::shared_ptr<pairing::Sessions> sessions_ = std::make_shared<pairing::Sessions>();
  ApprovalQueue approvals_;

  std::mutex mutex_;  // guards every field below; never held while calling out
  std::optional<Identity> identity_;
  Desktop desktop_;
  std::shared_ptr<pairing::Registry> devices_;
  std::shared_ptr<Network> network_;
  std::optional<StatusError> last_error_;
  TorStatus last_tor_;
};

// Whether `name` is usable as the desktop's name: not blank, UTF-8, at most 48 code points, no
// control character below 32 and no DEL.
bool valid_desktop_name(std::string_view name);

// The STUN list of net.start's "stun" argument (absent: `configured`, else the defaults).
// Throws ServiceError "args_invalid".
std::vector<std::string> stun_servers(const OrderedJson* stun,
                                      const std::optional<std::vector<std::string>>& configured);

}  // namespace quenda::tunnel
