/*
 * Carries out the desktop's commands on the network, the device registry, the pairing sessions and
 * the approvals, and returns JSON replies while events go out through the writer. Starting,
 * stopping and revoking run one at a time under command_mutex_; mutex_ is held only to copy or
 * swap shared fields, so a status query need not wait for a slow start. Where both are needed,
 * command_mutex_ comes first. A start loads the identity and registry, builds a Network with
 * callbacks into the emit methods, and publishes it in network_ only once it has started. The
 * state emitter calls status(), which merges the network's view with the identity and last error
 * kept here.
 */
#include "sidecar/runtime.h"

#include "identity/store.h"
#include "logx/timestamp.h"
#include "pairing/code.h"
#include "rpc/args.h"
#include "sidecar/service_error.h"
#include "transport/candidates/collector.h"

namespace quenda::tunnel {

namespace {

using namespace std::chrono_literals;

// Limits on the "stun" argument only; a list from the configuration or the defaults is returned
// unchecked by stun_servers.
constexpr std::size_t max_stun_servers = 8;
constexpr std::size_t max_stun_entry_bytes = 255;
// Bounds the wait for candidates in both net_start and pair_begin, so either reply can be held
// back by up to this long.
constexpr auto first_candidates_wait = 1s;
constexpr auto diagnostics_time = 3s;
// Serves as the default when "ttlSeconds" is absent and also as the largest value pair_begin
// accepts.
constexpr std::int64_t default_pairing_seconds = 600;
constexpr int rotate_after_seconds = 90;

const char* const registry_failed_message =
    "O registro de celulares deste computador não pôde ser lido.";
const char* const device_not_found_message = "O dispositivo não foi encontrado.";

const char* const stun_message = "A lista de servidores STUN precisa ser uma lista de host:porta.";

// Decodes `args` as a record of `keys`, or throws args_invalid with `message`.
rpc::Fields record(const OrderedJson& args, std::initializer_list<std::string_view> keys,
                   const char* message) {
  // Only ArgsError becomes args_invalid; any other exception passes through unchanged.
  try {
    return rpc::Fields(args, keys);
  } catch (const rpc::ArgsError&) {
    throw invalid(message);
  }
}

void no_fields(const OrderedJson& args, const char* message) {
  try {
    rpc::expect_no_fields(args);
  } catch (const rpc::ArgsError&) {
    throw invalid(message);
  }
}

// An empty string counts as blank too, since the search then finds nothing and returns npos.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The one text field of a record, or "" when absent; throws args_invalid with `message`.
std::string only_text(const OrderedJson& args, const char* key, const char* message) {
  // Absent and empty text look the same to the callers, which reject both with the message they
  // passed in.
  try {
    return rpc::Fields(args, {key}).text(key).value_or("");
  } catch (const rpc::ArgsError&) {
    throw invalid(message);
  }
}

// A pairing failure keeps its code and message on the way to the desktop.
ServiceError reported(const pairing::PairingError& error) {
  return ServiceError(error.code(), error.message(), false, error.cause());
}

ServiceError device_not_found() {
  return ServiceError("device_not_found", device_not_found_message, false);
}

// The desktop identity of the state folder, as the network uses it.
Identity built_in_identity(const Paths& paths, const std::string& name) {
  // `keys` refers into opened.identity, so `opened` has to stay alive while the fields are copied.
  // The last field shares ownership of the key object, which keeps it alive after this returns.
  auto opened = identity::open(identity::Role::desktop, paths.root, name);
  const auto& keys = *opened.identity;
  return Identity{keys.id(),
                  opened.record.name,
                  std::vector<std::uint8_t>(keys.public_key().begin(), keys.public_key().end()),
                  keys.public_key_text(),
                  keys.fingerprint(),
                  opened.record.created_at,
                  opened.identity};
}

std::shared_ptr<pairing::Registry> built_in_registry(const Identity& identity, const Paths& paths) {
  // A creation time that can't be parsed doesn't block the registry: it falls back to the clock's
  // epoch.
  auto created = parse_timestamp(identity.created_at);
  return pairing::Registry::open(
      {identity.id, identity.name, created.value_or(pairing::TimePoint{})}, paths);
}

}  // namespace

// Applies to the computer's own name and, through devices_rename, to the names of phones. The
// blank test turns away names made only of whitespace, such as three spaces.
bool valid_desktop_name(std::string_view name) {
  return !blank(name) && pairing::valid_name(name, 48);
}

std::vector<std::string> stun_servers(const OrderedJson* stun,
                                      const std::optional<std::vector<std::string>>& configured) {
  // Absent and null both mean "not chosen" and take the configured list or the defaults. An
  // explicit empty array is a choice: it passes the checks below and yields no servers.
  if (stun == nullptr || stun->is_null()) return configured ? *configured : default_stun_servers();
  if (!stun->is_array() || stun->size() > max_stun_servers) throw invalid(stun_message);
  std::vector<std::string> servers;
  for (const auto& entry : *stun) {
    if (!entry.is_string()) throw invalid(stun_message);
    const auto& text = entry.get_ref<const std::string&>();
    // The length is counted in bytes, so 255 passes and 256 fails. One bad entry rejects the whole
    // list instead of being skipped.
    if (blank(text) || text.size() > max_stun_entry_bytes) throw invalid(stun_message);
    servers.push_back(text);
  }
  return servers;
}

// logger_ is bound through the member options_ because the parameter has already been moved from.
// The logger pointer must not be null, and the callbacks capture `this`, so the object must stay
// at its address while they can run.
Runtime::Runtime(rpc::Writer& writer, RuntimeOptions options)
    : writer_(writer),
      options_(std::move(options)),
      logger_(*options_.logger),
      approvals_([this](std::string_view name, OrderedJson data) { emit(name, std::move(data)); }) {
  emitter_ = std::make_unique<StateEmitter>(
      options_.network.state_interval, [this] { return status(); },
      [this](const OrderedJson& status) { emit("net.state", status); });
}

void Runtime::close() {
  if (closed_) return;
  closed_ = true;
  {
    // Waits for a start or stop in progress, so a network that was just being started is found and
    // closed here.
    std::lock_guard commands(command_mutex_);
    stop_network();
  }
  // The order matters: stopping the network still triggers the emitter, and the network's
  // components run on the pool's executor, so the pool has to be the last to stop.
  emitter_->close();
  pool_.stop();
}

void Runtime::emit(std::string_view name, OrderedJson data) {
  if (name.empty()) return;
  writer_.write(rpc::event(name, std::move(data), std::chrono::system_clock::now()));
}

std::shared_ptr<Network> Runtime::current() {
  std::lock_guard lock(mutex_);
  return network_;
}

// Emits only when the status differs from the last one recorded. This lets net_start report the
// Tor status again after the network's own callback without sending a duplicate event. The write
// happens outside the lock.
void Runtime::emit_tor(const TorStatus& status) {
  bool differed = false;
  {
    std::lock_guard lock(mutex_);
    differed = !(last_tor_ == status);
    last_tor_ = status;
  }
  if (differed) emit("tor.state", to_json(status));
}

void Runtime::set_last_error(const std::exception& error) {
  StatusError recorded{"internal", internal_message};
  // A ServiceError keeps its code and message for the status; any other exception is shown as
  // "internal", so its raw text doesn't reach the desktop this way.
  if (const auto* service = dynamic_cast<const ServiceError*>(&error)) {
    recorded = {service->code(), service->message()};
  }
  {
    std::lock_guard lock(mutex_);
    last_error_ = recorded;
  }
  // Triggered after the lock is released, because the emitter's callback, status(), locks mutex_
  // as well.
  emitter_->trigger();
}

// The caller must hold command_mutex_. Does nothing when no network is running, not even a
// trigger.
void Runtime::stop_network() {
  std::shared_ptr<Network> network = current();
  if (!network) return;
  // Closed without holding mutex_, since the network's callbacks lock it through emit_tor. Until
  // the reset below, status() still sees this network.
  network->close();
  {
    std::lock_guard lock(mutex_);
    network_.reset();
  }
  // The local pointer keeps the closed network alive, so its onion address can still go into the
  // "disabled" status.
  emit_tor({"disabled", 0, network->onion_address(), false, ""});
  emitter_->trigger();
}

// Called with command_mutex_ held, which is why devices_ can be read, opened outside mutex_ and
// stored later without another command opening a second registry in between.
void Runtime::open_identity(const std::string& name) {
  Identity identity;
  try {
    identity = options_.network.open_identity ? options_.network.open_identity(options_.paths, name)
                                              : built_in_identity(options_.paths, name);
  } catch (const std::exception& error) {
    throw ServiceError("identity_failed", "A identidade deste computador não pôde ser carregada.",
                       false, error.what());
  }
  // Uses the requested name, not the one in the identity, so a renamed computer shows its new name
  // at once.
  Desktop desktop{identity.id, name, identity.public_key_text};
  std::shared_ptr<pairing::Registry> devices;
  {
    std::lock_guard lock(mutex_);
    devices = devices_;
  }
  // The registry is opened once per process and kept even when the name changes later.
  if (!devices) devices = open_registry(identity);
  // All three fields are replaced together and only after both the identity and the registry have
  // opened, so a failure leaves the previous set in place.
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
  desktop_ = std::move(desktop);
  devices_ = std::move(devices);
}

std::shared_ptr<pairing::Registry> Runtime::open_registry(const Identity& identity) {
  // Kept as a lambda because it runs twice when an old file has to be moved out of the way first.
  auto open = [&] {
    return options_.network.open_registry ? options_.network.open_registry(identity, options_.paths)
                                          : built_in_registry(identity, options_.paths);
  };
  try {
    try {
      return open();
    } catch (const pairing::PairingError& error) {
      // Other pairing errors are rethrown to the outer try, which reports them as registry_failed.
      if (error.code() != "registry_legacy") throw;
      // Phones paired by the first version must pair again; their file is kept aside.
      auto aside = options_.paths.devices;
      // Appends to the file name without a separator, so devices.json becomes
      // devices.json.v1-legacy in the same folder.
      aside += ".v1-legacy";
      std::error_code moved;
      std::filesystem::rename(options_.paths.devices, aside, moved);
      if (moved) throw ServiceError("registry_legacy", error.message(), false, moved.message());
      logger_.warn("devices.json v1 moved aside; phones must pair again",
                   {{"path", aside.native()}});
      return open();
    }
  } catch (const ServiceError&) {
    // Must come before the general handler, or the registry_legacy error from a failed move would
    // be rewrapped as registry_failed.
    throw;
  } catch (const std::exception& error) {
    throw ServiceError("registry_failed", registry_failed_message, false, error.what());
  }
}

std::shared_ptr<pairing::Registry> Runtime::registry() {
  std::lock_guard lock(mutex_);
  return devices_;
}

// Starts the network, or updates the name and approval setting of the one already running.
// Arguments are checked before command_mutex_ is taken, so a bad request fails without waiting for
// another command and without being recorded as the last error.
OrderedJson Runtime::net_start(const Cancellation& session, const OrderedJson& args) {
  auto fields = record(
      args,
      {"desktopName", "requireApproval", "stun", "tor", "staticDir", "bridgeUrl", "proxySecret"},
      "Os argumentos para iniciar a rede são inválidos.");
  std::string name;
  bool require_approval = false;
  bool tor = true;
  std::string static_dir, bridge_url, proxy_secret;
  try {
    name = fields.text("desktopName").value_or("");
    require_approval = fields.boolean("requireApproval").value_or(false);
    // Tor is on unless it is explicitly turned off, while approval is off unless asked for.
    tor = fields.boolean("tor").value_or(true);
    static_dir = fields.text("staticDir").value_or("");
    bridge_url = fields.text("bridgeUrl").value_or("");
    proxy_secret = fields.text("proxySecret").value_or("");
  } catch (const rpc::ArgsError&) {
    throw invalid("Os argumentos para iniciar a rede são inválidos.");
  }
  if (!valid_desktop_name(name)) {
    throw invalid("O nome do computador precisa ter de 1 a 48 caracteres.");
  }
  if (static_dir.empty() || bridge_url.empty() || proxy_secret.empty()) {
    throw invalid("A configuração da borda está incompleta.");
  }
  auto stun = stun_servers(fields.raw("stun"), options_.network.stun_servers);

  std::lock_guard commands(command_mutex_);
  // Checked after the lock because the session may have ended while this command waited its turn.
  if (session.cancelled()) {
    throw ServiceError("tunnel_stopping", "O núcleo do túnel está encerrando.", true);
  }
  // Only the name and the approval setting take effect here; new values for "stun", "tor" or the
  // edge settings need a stop and another start.
  if (auto running = current()) {
    open_identity(name);
    running->apply(name, require_approval);
    return to_json(status());
  }
  try {
    open_identity(name);
  } catch (const std::exception& error) {
    // Recorded as well as thrown, so that later status events show "failed" and the reason, not
    // just this reply.
    set_last_error(error);
    throw;
  }
  StartConfig config;
  config.executor = pool_.executor();
  {
    std::lock_guard lock(mutex_);
    config.paths = options_.paths;
    config.logger = &logger_;
    // Dereferencing is valid because open_identity has just set identity_ and command_mutex_ keeps
    // other starts out.
    config.identity = *identity_;
    config.desktop = desktop_;
    config.devices = devices_;
  }
  config.sessions = sessions_;
  // This and the callbacks below capture `this`, so the network has to be closed before the
  // Runtime is destroyed; close() does that.
  config.approver = [this](ApprovalRequest request) { return await_approval(std::move(request)); };
  config.require_approval = require_approval;
  config.static_dir = std::move(static_dir);
  config.bridge_url = std::move(bridge_url);
  config.proxy_secret = std::move(proxy_secret);
  config.stun_servers = std::move(stun);
  config.tor_enabled = tor;
  config.tor_executable = options_.tor_executable;
  config.seams = options_.network;
  config.on_event = [this](std::string_view name, OrderedJson data) {
    emit(name, std::move(data));
  };
  config.on_change = [this] { emitter_->trigger(); };
  config.on_tor_state = [this](const TorStatus& status) { emit_tor(status); };
  std::shared_ptr<Network> network;
  try {
    // Runs without mutex_ held, since the callbacks above take it. Until it returns, status()
    // finds no network.
    network = Network::start(std::move(config));
  } catch (const std::exception& error) {
    set_last_error(error);
    throw;
  }
  {
    // The network appears and the old error disappears under one lock, so no status mixes the two.
    std::lock_guard lock(mutex_);
    network_ = network;
    last_error_.reset();
  }
  // Gives the reply a chance to include candidates. The result is ignored, as having none yet is
  // no failure. command_mutex_ is still held, so a stop waits too, unless the session's
  // cancellation ends the wait.
  network->wait_candidates(session, first_candidates_wait);
  emit_tor(network->tor_status());
  emitter_->trigger();
  return to_json(status());
}

OrderedJson Runtime::net_stop(const OrderedJson& args) {
  no_fields(args, "Os argumentos para parar a rede são inválidos.");
  {
    std::lock_guard commands(command_mutex_);
    stop_network();
    {
      std::lock_guard lock(mutex_);
      // stop_network does nothing after a failed start, so the error is cleared and the emitter
      // triggered here as well; this is how net_stop turns "failed" back into "stopped".
      last_error_.reset();
    }
    emitter_->trigger();
  }
  return {{"state", "stopped"}};
}

OrderedJson Runtime::net_status(const OrderedJson& args) {
  no_fields(args, "Os argumentos do estado da rede são inválidos.");
  return to_json(status());
}

OrderedJson Runtime::net_refresh(const Cancellation& session, const OrderedJson& args) {
  no_fields(args, "Os argumentos para atualizar a rede são inválidos.");
  // Runs without command_mutex_; the local shared pointer keeps the network alive if a stop
  // happens meanwhile.
  if (auto network = current()) network->refresh(session);
  return to_json(status());
}

OrderedJson Runtime::tor_status(const OrderedJson& args) {
  no_fields(args, "Os argumentos do estado do Tor são inválidos.");
  auto network = current();
  return to_json(network ? network->tor_status() : TorStatus{});
}

OrderedJson Runtime::diagnostics_run(const Cancellation& session, const OrderedJson& args) {
  no_fields(args, "Os argumentos do diagnóstico são inválidos.");
  // This text stays when there is no network, the session is cancelled or the network has no port
  // mapper. A probe that failed or timed out has a mapper, so it goes through probe_sentence
  // instead.
  std::string probe = "mapeamento desativado";
  // Cancellation is looked at only before the probe; once begun, diagnose is bounded by its own
  // three-second limit.
  if (auto network = current(); network && !session.cancelled()) {
    auto diagnosis = network->diagnose(diagnostics_time);
    if (diagnosis.mapper) probe = probe_sentence(diagnosis.probe);
  }
  // The status is read after diagnose, which collects candidates again, so the report can show the
  // newer ones.
  return build_diagnostics(probe, status());
}

OrderedJson Runtime::pair_begin(const Cancellation& session, const OrderedJson& args) {
  std::int64_t seconds = default_pairing_seconds;
  try {
    seconds = rpc::Fields(args, {"ttlSeconds"}).integer("ttlSeconds").value_or(seconds);
  } catch (const rpc::ArgsError&) {
    throw invalid("Os argumentos do pareamento são inválidos.");
  }
  // Both ends are allowed: 1 and 600 pass, 0 and 601 are refused.
  if (seconds < 1 || seconds > default_pairing_seconds) {
    throw invalid("A validade do pareamento precisa ficar entre 1 e 600 segundos.");
  }
  auto network = current();
  if (!network) {
    throw ServiceError("net_not_ready",
                       "A rede deste computador ainda não está pronta para parear.", true);
  }
  // Takes whatever candidates are known when the wait ends, so a code can still be issued when
  // none arrived in time.
  CandidateSnapshot snapshot = network->wait_candidates(session, first_candidates_wait);
  pairing::Payload payload;
  payload.d = network->current_desktop();
  payload.o = network->qr_onion();
  payload.c = candidates::for_qr(snapshot);
  pairing::BegunSession begun;
  try {
    begun = sessions_->begin(std::chrono::seconds(seconds), std::move(payload));
  } catch (const pairing::PairingError& error) {
    throw reported(error);
  }
  emitter_->trigger();
  OrderedJson result;
  // Rounded down to whole seconds, so the reported time is not later than the real expiry: 1000.7
  // is sent as 1000.
  result["expiresAt"] =
      std::chrono::floor<std::chrono::seconds>(begun.expires_at.time_since_epoch()).count();
  result["pairId"] = begun.pair_id;
  result["payload"] = begun.code;
  result["reserve"] = to_json(network->tor_status());
  result["rotateAfterSeconds"] = rotate_after_seconds;
  return result;
}

OrderedJson Runtime::pair_cancel(const OrderedJson& args) {
  const char* message = "Informe o pareamento que será cancelado.";
  std::string pair_id = only_text(args, "pairId", message);
  if (pair_id.empty()) throw invalid(message);
  try {
    sessions_->cancel(pair_id);
  } catch (const pairing::PairingError& error) {
    throw reported(error);
  }
  return OrderedJson::object();
}

OrderedJson Runtime::pair_decision(const OrderedJson& args, bool approve) {
  const char* message = "Informe o pareamento pendente.";
  std::string pair_id = only_text(args, "pairId", message);
  if (pair_id.empty()) throw invalid(message);
  // False means no approval is waiting under this id; approving and refusing are treated alike
  // here.
  if (!approvals_.resolve(pair_id, approve)) {
    throw ServiceError("pair_unknown", "Não existe aprovação pendente para este código.", false);
  }
  return OrderedJson::object();
}

// The network's approver leads here. The coroutine waits on approvals_ while pair_decision, called
// on a command thread, can settle the request.
boost::asio::awaitable<void> Runtime::await_approval(ApprovalRequest request) {
  return approvals_.await(std::move(request));
}

OrderedJson Runtime::device_view(const pairing::Device& device) {
  OrderedJson view;
  view["id"] = device.id;
  view["name"] = device.name;
  view["model"] = device.model;
  view["platform"] = device.platform;
  view["app"] = device.app;
  view["deviceKey"] = device.device_key;
  std::string fingerprint;
  try {
    // A stored key that can't be parsed gives an empty fingerprint, so one bad record doesn't make
    // the whole list fail.
    fingerprint = identity::fingerprint(identity::parse_public_key(device.device_key));
  } catch (const identity::IdentityError&) {
    fingerprint.clear();
  }
  view["fingerprint"] = fingerprint;
  view["pairedAt"] = utc_timestamp(device.paired_at);
  view["lastSeenAt"] = utc_timestamp(device.last_seen_at);
  view["lastTransport"] = device.last_transport;
  view["lastRemoteAddr"] = device.last_remote_addr;
  view["revoked"] = device.revoked;
  view["revokedAt"] =
      device.revoked_at ? OrderedJson(utc_timestamp(*device.revoked_at)) : OrderedJson(nullptr);
  std::vector<std::string> transports;
  // A revoked device is shown as not connected without asking the network. Otherwise "connected"
  // follows from the transports: a phone with only an onion session gives ["tor"] and true.
  if (auto network = current(); network && !device.revoked) {
    transports = network->transports_of(device.device_key);
  }
  view["connected"] = !transports.empty();
  view["transports"] = transports;
  return view;
}

OrderedJson Runtime::devices_list(const OrderedJson& args) {
  no_fields(args, "Os argumentos da lista de dispositivos são inválidos.");
  OrderedJson devices = OrderedJson::array();
  // There is no registry before the first successful identity load, and the list is then empty. It
  // outlives a stop, so devices can be listed with the network down.
  if (auto devices_registry = registry()) {
    try {
      // Pruning comes first so that the list reflects it; if it fails, the failure is logged and
      // the list is still returned.
      devices_registry->prune_revoked();
    } catch (const std::exception& error) {
      logger_.warn("revoked devices not pruned", {{"error", error.what()}});
    }
    for (const auto& device : devices_registry->list()) devices.push_back(device_view(device));
  }
  return {{"devices", std::move(devices)}};
}

OrderedJson Runtime::devices_rename(const OrderedJson& args) {
  const char* message = "Informe o dispositivo e um nome de 1 a 48 caracteres.";
  std::string device_id, name;
  try {
    rpc::Fields fields(args, {"deviceId", "name"});
    device_id = fields.text("deviceId").value_or("");
    name = fields.text("name").value_or("");
  } catch (const rpc::ArgsError&) {
    throw invalid(message);
  }
  if (device_id.empty() || !valid_desktop_name(name)) throw invalid(message);
  auto devices_registry = registry();
  if (!devices_registry || !devices_registry->get(device_id)) throw device_not_found();
  devices_registry->rename(device_id, name);
  // Read again so the reply shows what the registry now holds, and to catch a device removed since
  // the first check.
  auto renamed = devices_registry->get(device_id);
  if (!renamed) throw device_not_found();
  emit("devices.changed", {{"deviceId", device_id}, {"name", name}});
  return device_view(*renamed);
}

OrderedJson Runtime::devices_revoke(const OrderedJson& args) {
  const char* message = "Informe o dispositivo que será revogado.";
  std::string device_id = only_text(args, "deviceId", message);
  if (device_id.empty()) throw invalid(message);
  // Keeps the network from being started or stopped between the lookup below and the revocation,
  // which would otherwise take the wrong one of the two paths.
  std::lock_guard commands(command_mutex_);
  auto devices_registry = registry();
  if (!devices_registry || !devices_registry->get(device_id)) throw device_not_found();
  if (auto network = current()) {
    RevokedConnections closed;
    try {
      closed = network->revoke(device_id);
    } catch (const pairing::PairingError& error) {
      throw reported(error);
    }
    emitter_->trigger();
    return {{"sessions", closed.sessions}, {"sockets", closed.sockets}};
  }
  // With no network there are no connections to close, so only the registry changes and both
  // counts are zero.
  devices_registry->revoke(device_id);
  emit("devices.changed", {{"deviceId", device_id}, {"revoked", true}});
  return {{"sessions", 0}, {"sockets", 0}};
}

OrderedJson Runtime::devices_rotate_token(const OrderedJson& args) {
  const char* message = "Informe o dispositivo que terá o token girado.";
  std::string device_id = only_text(args, "deviceId", message);
  if (device_id.empty()) throw invalid(message);
  auto devices_registry = registry();
  if (!devices_registry) throw device_not_found();
  try {
    // Only records the request for a new token. Any failure is answered as device_not_found, with
    // the real cause left in the debug log.
    devices_registry->request_token_rotation(device_id);
  } catch (const std::exception& error) {
    logger_.debug("token rotation not requested", {{"error", error.what()}});
    throw device_not_found();
  }
  emit("devices.changed", {{"deviceId", device_id}});
  return OrderedJson::object();
}

NetStatus Runtime::status() {
  std::shared_ptr<Network> network;
  std::optional<Identity> identity;
  Desktop desktop;
  std::optional<StatusError> last_error;
  {
    // Copies everything in one go, then releases the lock before calling the network, which does
    // its own locking. The copied pointer keeps the network alive through a concurrent stop.
    std::lock_guard lock(mutex_);
    network = network_;
    identity = identity_;
    desktop = desktop_;
    last_error = last_error_;
  }
  NetStatus status;
  if (network) {
    status = network->status();
    desktop = network->current_desktop();
    // The network leaves its state at "stopped", so the overall state has to be derived here from
    // the parts it filled in.
    status.state = derive_state(status);
  } else if (last_error) {
    status.state = "failed";
    status.direct.state = "failed";
  }
  if (identity) {
    status.desktop =
        DesktopStatus{identity->id, desktop.n, identity->public_key_text, identity->fingerprint};
  }
  // Without a network the last error is shown as it is, possibly none. With one, it only fills in
  // when the derived state is "failed" and the network gave no reason itself.
  if (!network || (status.state == "failed" && !status.error)) status.error = last_error;
  return status;
}

}  // namespace quenda::tunnel
