// Preparing remote access at start: the phone page shipped with the program, the proxy secret the
// tunnel program hands back on every proxied request, the loopback listener of the bridge, and
// where the tunnel program, Tor and the tunnel's state folder are. Nothing here reaches the
// network beyond binding the loopback port, and nothing starts quenda-tunnel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bridge/server.h"
#include "host/app.h"
#include "i18n/locale.h"

namespace quenda {

inline constexpr std::uint16_t kDefaultBridgePort = 3720;

// Where the tunnel program and its helpers are; found after the bridge listener is bound.
struct TunnelPaths {
  std::filesystem::path tunnel_bin;  // quenda-tunnel
  std::filesystem::path tor_bin;     // the Tor program
  std::filesystem::path state_dir;   // "tunnel" in the data folder; not created here
  std::filesystem::path legacy_key;  // "headscale-api-key" in the state folder
};

// What the bridge server and the tunnel supervisor are built from. Registered as a managed state
// once the listener is bound.
struct RemoteAccess {
  std::string proxy_secret;          // 43 base64url characters; never written to a log
  std::uint16_t requested_port = kDefaultBridgePort;
  bool default_port = true;          // the requested port is 3720, not QUENDA_BRIDGE_PORT's
  bool open_bridge = false;          // the program was started with --dev-open-bridge
  std::filesystem::path mobile_dir;  // canonical folder of the phone page
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;  // bound, listening, non-blocking
  std::uint16_t bound_port = 0;
  std::shared_ptr<bridge::PairedDevices> paired;    // read by the bridge, fed through `hooks`
  std::shared_ptr<bridge::BridgeSessions> sessions;
  std::shared_ptr<bridge::TunnelHooks> hooks;       // handed to the tunnel supervisor
  std::optional<TunnelPaths> tunnel;  // none when the tunnel program cannot be located
};

// The port QUENDA_BRIDGE_PORT names: a whole decimal number 1..65535, an optional leading "+".
std::optional<std::uint16_t> bridge_port_from(std::optional<std::string_view> value);

// 32 random bytes from the operating system as unpadded base64url, or the failure text.
std::optional<std::string> make_proxy_secret(std::string* failure);

// Unpadded base64url of `bytes`.
std::string base64url(std::span<const std::uint8_t> bytes);

// The whole preparation, which starts the bridge server with `dispatcher` once its listener is
// bound. Each failure is logged as "[rede] indisponivel: <reason>"; a failure before the bridge
// starts gives nothing, a failure locating the tunnel program gives the access without `tunnel`.
std::optional<RemoteAccess> prepare_remote_access(const std::shared_ptr<host::AppHandle>& app,
                                                  const std::vector<std::string>& args,
                                                  bridge::RemoteCallDispatcher dispatcher,
                                                  const i18n::EnvLookup& env = i18n::process_env);

}  // namespace quenda
