/*
 * Builds the remote access in a fixed order: phone page, secret, loopback listener, bridge server,
 * then the paths of the tunnel program. Each step that can end with nothing comes before
 * serve_bridge, so the bridge starts only with a secret and a bound port, and a tunnel that cannot
 * be located leaves it running. The listener, the paired devices and the sessions are shared
 * between the server and the returned RemoteAccess.
 */
#include "core/remote_prep.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/ip/address_v4.hpp>

#include "lib/log.h"

namespace quenda {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;


// Gives nothing in two cases that the caller must tell apart: an unset variable leaves `failure`
// untouched, so a default may be used, while an empty or relative value fills it, so a bad setting
// is reported and not replaced by the default.
std::optional<std::filesystem::path> absolute_from_env(const i18n::EnvLookup& env, const char* name,
                                                       std::string* failure) {
  const auto value = env(name);
  if (!value) return std::nullopt;
  if (value->empty() || value->front() != '/') {
    *failure = std::string(name) + " precisa ser absoluto";
    return std::nullopt;
  }
  return std::filesystem::path(*value);
}

// Binds 127.0.0.1:`port` for the bridge. The address may be reused at once, as after a restart.
std::shared_ptr<tcp::acceptor> bind_loopback(asio::io_context& io, std::uint16_t port, boost::system::error_code& error) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor->open(endpoint.protocol(), error);
  // Has to come before bind, which is where the option takes effect. Each step runs only if the
  // one before it succeeded, so `error` keeps the first failure.
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  return error ? nullptr : acceptor;
}

// Only builds the paths; whether the programs exist is not checked here. For the tunnel program
// the configured path wins, then the one under APPDIR, then the folder of the running executable,
// so /opt/app/main leads to /opt/app/quenda-tunnel.
std::optional<TunnelPaths> locate_tunnel(host::AppHandle& app, const i18n::EnvLookup& env, std::string* failure) {
  TunnelPaths paths;
  // The tunnel program.
  {
    std::string reason;
    if (auto configured = absolute_from_env(env, "QUENDA_TUNNEL_BIN", &reason)) {
      paths.tunnel_bin = *configured;
    } else if (reason.empty()) {
      std::error_code error;
      const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
      const auto appdir = env("APPDIR");
      if (error) {
        reason = "executável do Quenda indisponível: " + error.message();
      } else if (appdir && !appdir->empty()) {
        paths.tunnel_bin = std::filesystem::path(*appdir) / "usr" / "bin" / "quenda-tunnel";
      } else if (!executable.has_parent_path()) {
        reason = "o executável do Quenda não tem diretório";
      } else {
        paths.tunnel_bin = executable.parent_path() / "quenda-tunnel";
      }
    }
    if (!reason.empty()) {
      log_line("[tunnel] sidecar não encontrado: " + reason);
      *failure = reason;
      return std::nullopt;
    }
  }
  // Tor.
  {
    std::string reason;
    if (auto configured = absolute_from_env(env, "QUENDA_TOR_BIN", &reason)) {
      paths.tor_bin = *configured;
    } else if (!reason.empty()) {
      *failure = reason;
      return std::nullopt;
    } else if (!app.dirs().resources) {
      *failure = "diretório de recursos indisponível: pasta do programa desconhecida";
      return std::nullopt;
    } else {
      paths.tor_bin = *app.dirs().resources / "tor" / "tor" / "tor";
    }
  }
  if (!app.dirs().data) {
    *failure = "diretório local do túnel indisponível: pasta de dados desconhecida";
    return std::nullopt;
  }
  paths.state_dir = *app.dirs().data / "tunnel";
  paths.legacy_key = paths.state_dir / "headscale-api-key";
  return paths;
}

}  // namespace

std::optional<std::uint16_t> bridge_port_from(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Five digits reach 99999 at most, so the sum below cannot overflow; "70000" gets through the
  // loop and is refused by the range check. Leading zeros count towards the five: "00080" is 80,
  // "000080" is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read back as four groups of six from the top.
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One leftover byte gives two characters and two give three, with the missing low bits as zero:
  // the single byte 0xFB becomes "-w". 32 bytes are ten full groups and two left over, 40 + 3 = 43
  // characters.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = (bytes[i] << 16) | (rest > 1 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest > 1) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> make_proxy_secret(std::string* failure) {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until the array is full.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *failure = std::strerror(errno);
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return base64url(bytes);
}

std::optional<RemoteAccess> prepare_remote_access(const std::shared_ptr<host::AppHandle>& handle,
                                                  const std::vector<std::string>& args,
                                                  bridge::RemoteCallDispatcher dispatcher,
                                                  const i18n::EnvLookup& env) {
  host::AppHandle& app = *handle;
  // Logs the reason and yields an empty optional, so a failing step can return it directly; the
  // last step calls it only for the log line.
  auto unavailable = [](const std::string& reason) {
    log_line("[rede] indisponivel: " + reason);
    return std::nullopt;
  };
  RemoteAccess access;

  // The phone page the tunnel program serves.
  if (!app.dirs().resources) return unavailable("diretório de recursos indisponível: pasta do programa desconhecida");
  const auto mobile = *app.dirs().resources / "mobile";
  std::error_code error;
  if (!std::filesystem::is_regular_file(mobile / "mobile.html", error)) {
    return unavailable("bundle da página do celular não encontrado");
  }
  access.mobile_dir = std::filesystem::canonical(mobile, error);
  if (error) return unavailable("bundle da página do celular inválido: " + error.message());

  std::string failure;
  auto secret = make_proxy_secret(&failure);
  if (!secret) return unavailable("não foi possível proteger a ponte: " + failure);
  access.proxy_secret = std::move(*secret);

  const auto configured = env("QUENDA_BRIDGE_PORT");
  // The view points into `configured`, which has to outlive this call. A malformed port counts as
  // unset and selects the default.
  const auto port = bridge_port_from(configured ? std::optional<std::string_view>(*configured) : std::nullopt);
  access.requested_port = port.value_or(kDefaultBridgePort);
  access.default_port = !port.has_value();
  access.open_bridge = std::ranges::find(args, std::string("--dev-open-bridge")) != args.end();

  asio::io_context& io = app.runtime().io();
  boost::system::error_code bind_error;
  access.listener = bind_loopback(io, access.requested_port, bind_error);
  // Only the default port may be swapped for a free one. A port set by the user that is taken ends
  // the preparation, as does a failure other than address in use.
  if (!access.listener && access.default_port && bind_error == asio::error::address_in_use) {
    log_line("porta " + std::to_string(access.requested_port) + " da ponte ocupada; usando uma porta livre do loopback");
    access.listener = bind_loopback(io, 0, bind_error);
  }
  if (!access.listener) return unavailable("Não foi possível abrir a ponte do Quenda: " + bind_error.message());
  boost::system::error_code setup_error;
  access.listener->non_blocking(true, setup_error);
  if (setup_error) {
    return unavailable("Não foi possível preparar a ponte do Quenda: " + setup_error.message());
  }
  // After the fallback the requested port still reads 3720 while the system chose another, so the
  // real one is asked of the socket.
  const tcp::endpoint bound = access.listener->local_endpoint(setup_error);
  if (setup_error) return unavailable("Endereço da ponte do Quenda indisponível: " + setup_error.message());
  access.bound_port = bound.port();

  access.paired = std::make_shared<bridge::PairedDevices>();
  access.sessions = std::make_shared<bridge::BridgeSessions>();
  // The hooks get the same two objects as the server below; separate ones would keep the bridge
  // from seeing what the hooks record.
  access.hooks = bridge::make_tunnel_hooks(access.paired, access.sessions);
  bridge::BridgeServerSetup server;
  server.app = handle;
  server.config = {access.proxy_secret, access.open_bridge};
  server.sessions = access.sessions;
  server.paired = access.paired;
  server.listener = access.listener;
  server.bound_port = access.bound_port;
  server.dispatcher = std::move(dispatcher);
  // From here on the bridge is being served, so the lookup below must not turn its failure into an
  // empty result.
  bridge::serve_bridge(std::move(server));

  access.tunnel = locate_tunnel(app, env, &failure);
  if (!access.tunnel) unavailable(failure);
  return access;
}

}  // namespace quenda
