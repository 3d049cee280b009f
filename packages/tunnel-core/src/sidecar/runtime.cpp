#include "sidecar/runtime.h"

#include <future>

#include "rpc/args.h"
#include "sidecar/service_error.h"

namespace quenda::tunnel {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t max_stun_servers = 8;
constexpr std::size_t max_stun_entry_bytes = 255;
constexpr auto first_candidates_wait = 1s;
constexpr auto diagnostics_time = 3s;

const char* const stun_message = "A lista de servidores STUN precisa ser uma lista de host:porta.";

// Decodes `args` as a record of `keys`, or throws args_invalid with `message`.
rpc::Fields record(const OrderedJson& args, std::initializer_list<std::string_view> keys,
                   const char* message) {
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

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

bool valid_desktop_name(std::string_view name) {
  if (blank(name)) return false;
  std::size_t points = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto byte = static_cast<unsigned char>(name[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xe  ? 3
                         : (byte >> 3) == 0x1e ? 4
                                               : 0;
    if (length == 0 || i + length > name.size()) return false;
    std::uint32_t point = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    if (point < 32 || point == 127) return false;
    ++points;
    i += length;
  }
  return points <= 48;
}

std::vector<std::string> stun_servers(const OrderedJson* stun,
                                      const std::optional<std::vector<std::string>>& configured) {
  if (stun == nullptr || stun->is_null()) return configured ? *configured : default_stun_servers();
  if (!stun->is_array() || stun->size() > max_stun_servers) throw invalid(stun_message);
  std::vector<std::string> servers;
  for (const auto& entry : *stun) {
    if (!entry.is_string()) throw invalid(stun_message);
    const auto& text = entry.get_ref<const std::string&>();
    if (blank(text) || text.size() > max_stun_entry_bytes) throw invalid(stun_message);
    servers.push_back(text);
  }
  return servers;
}

Runtime::Runtime(rpc::Writer& writer, RuntimeOptions options)
    : writer_(writer), options_(std::move(options)), logger_(*options_.logger) {
  emitter_ = std::make_unique<StateEmitter>(
      options_.network.state_interval, [this] { return status(); },
      [this](const OrderedJson& status) { emit("net.state", status); });
}

void Runtime::close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard commands(command_mutex_);
    stop_network();
  }
  emitter_->close();
}

void Runtime::emit(std::string_view name, OrderedJson data) {
  if (name.empty()) return;
  writer_.write(rpc::event(name, std::move(data), std::chrono::system_clock::now()));
}

std::shared_ptr<Network> Runtime::current() {
  std::lock_guard lock(mutex_);
  return network_;
}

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
  if (const auto* service = dynamic_cast<const ServiceError*>(&error)) {
    recorded = {service->code(), service->message()};
  }
  {
    std::lock_guard lock(mutex_);
    last_error_ = recorded;
  }
  emitter_->trigger();
}

void Runtime::stop_network() {
  std::shared_ptr<Network> network = current();
  if (!network) return;
  network->close();
  {
    std::lock_guard lock(mutex_);
    network_.reset();
  }
  emit_tor({"disabled", 0, network->onion_address(), false, ""});
  emitter_->trigger();
}

void Runtime::open_identity(const std::string& name) {
  Identity identity;
  try {
    if (!options_.network.open_identity) throw ComponentMissing("the identity store");
    identity = options_.network.open_identity(options_.paths, name);
  } catch (const std::exception& error) {
    throw ServiceError("identity_failed", "A identidade deste computador não pôde ser carregada.",
                       false, error.what());
  }
  Desktop desktop{identity.id, name, identity.public_key_text};
  std::shared_ptr<DeviceRegistry> devices;
  {
    std::lock_guard lock(mutex_);
    devices = devices_;
  }
  // The registry is opened once per process and kept even when the name changes later.
  if (!devices) {
    try {
      if (!options_.network.open_registry) throw ComponentMissing("the device registry");
      devices = options_.network.open_registry(identity, options_.paths);
    } catch (const std::exception& error) {
      throw ServiceError("registry_failed",
                         "O registro de celulares deste computador não pôde ser lido.", false,
                         error.what());
    }
  }
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
  desktop_ = std::move(desktop);
  devices_ = std::move(devices);
}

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
  if (session.cancelled()) {
    throw ServiceError("tunnel_stopping", "O núcleo do túnel está encerrando.", true);
  }
  if (auto running = current()) {
    open_identity(name);
    running->apply(name, require_approval);
    return to_json(status());
  }
  try {
    open_identity(name);
  } catch (const std::exception& error) {
    set_last_error(error);
    throw;
  }
  StartConfig config;
  {
    std::lock_guard lock(mutex_);
    config.paths = options_.paths;
    config.logger = &logger_;
    config.identity = *identity_;
    config.desktop = desktop_;
    config.devices = devices_;
  }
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
    network = Network::start(std::move(config));
  } catch (const std::exception& error) {
    set_last_error(error);
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    network_ = network;
    last_error_.reset();
  }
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
  std::string probe = "mapeamento desativado";
  if (auto network = current(); network && !session.cancelled()) {
    auto deadline = std::chrono::steady_clock::now() + diagnostics_time;
    std::future<void> collection;
    if (auto* collector = network->collector()) {
      collection = std::async(std::launch::async, [collector, deadline] {
        try {
          collector->collect(deadline);
        } catch (const std::exception&) {
          // The diagnostics report whatever the last collection found.
        }
      });
    }
    if (auto* mapper = network->mapper()) {
      std::optional<ProbeResult> result;
      try {
        result = mapper->probe(deadline);
      } catch (const std::exception&) {
        // Reported as the router not answering.
      }
      probe = probe_sentence(result);
    }
    if (collection.valid()) collection.wait();
  }
  return build_diagnostics(probe, status());
}

NetStatus Runtime::status() {
  std::shared_ptr<Network> network;
  std::optional<Identity> identity;
  Desktop desktop;
  std::optional<StatusError> last_error;
  {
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
    status.state = derive_state(status);
  } else if (last_error) {
    status.state = "failed";
    status.direct.state = "failed";
  }
  if (identity) {
    status.desktop =
        DesktopStatus{identity->id, desktop.n, identity->public_key_text, identity->fingerprint};
  }
  if (!network || status.state == "failed") status.error = last_error;
  return status;
}

}  // namespace quenda::tunnel
