// The home network of the port-mapping tests and of bench/reach, in network namespaces over veth
// pairs: the desktop is the calling thread's own fresh namespace, a router namespace serves two
// LANs and masquerades them onto a WAN (IPv6 routed), and an outside namespace stands on the WAN.
// Debian's miniupnpd runs in the router on demand, against the nftables tables its backend
// expects. miniupnpd refuses a WAN inside the documentation ranges (it calls them reserved, and
// a gateway without a public address maps nothing), so the WAN here is 198.51.101.0/24, a range
// that exists only inside these namespaces.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support.h"
#include "transport/candidates/netns.h"

namespace quenda::tunnel::testing {

namespace gateway_net {
inline constexpr const char* desktop = "10.77.0.2";
inline constexpr const char* router = "10.77.0.1";
inline constexpr const char* lan_stranger = "10.77.0.9";  // another address of the router's LAN
inline constexpr const char* desktop_second = "10.78.0.2";  // on the second LAN
inline constexpr const char* router_second = "10.78.0.1";
inline constexpr const char* wan = "198.51.101.1";       // the router's public address
inline constexpr const char* outside = "198.51.101.2";
inline constexpr const char* desktop_v6 = "2001:db8:77::2";
inline constexpr const char* outside_v6 = "2001:db8:78::2";
}  // namespace gateway_net

// What miniupnpd offers in one run.
struct Miniupnpd {
  bool upnp = true;
  bool natpmp = true;       // NAT-PMP and PCP, which miniupnpd serves together
  bool drop_pcp = false;    // an nftables rule drops PCP: the router looks NAT-PMP only
  int min_lifetime = 120;   // seconds; shorter PCP requests get this much
};

class GatewayTopology {
 public:
  // Moves the calling thread into a fresh namespace and builds everything around it. Returns
  // "" on success, else what is missing, for the skip line.
  std::string build();
  ~GatewayTopology();

  netns::Holder& router() { return *router_; }
  netns::Holder& outside() { return *outside_; }

  // (Re)starts miniupnpd in the router with `offer` and waits until it listens.
  void start_miniupnpd(const Miniupnpd& offer);
  void stop_miniupnpd();
  // How the router masquerades: with `random_ports` every new flow gets a WAN port of its own
  // (the reflexive address STUN sees is then no use to anyone else); without, a new flow from a
  // source that already has a WAN port in use gets that port again (else the source's own port
  // where it is free), so a path punched after a STUN query opens the address STUN reported.
  // Random after build().
  void masquerade(bool random_ports);

  // The rules miniupnpd keeps in its forwarding chain, as nft prints them.
  std::string forwarding_rules();
  std::string miniupnpd_log();

  // Runs `step` on a thread inside `holder`'s namespace: sockets it makes stay there.
  static void inside(const netns::Holder& holder, const std::function<void()>& step);

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<netns::Holder> router_;
  std::unique_ptr<netns::Holder> outside_;
  netns::Child miniupnpd_;
  int runs_ = 0;
};

}  // namespace quenda::tunnel::testing
