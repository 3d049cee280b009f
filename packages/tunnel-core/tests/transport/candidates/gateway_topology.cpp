/*
 * Builds a small test network by running ip, sysctl and nft, first in the calling thread's new
 * namespace and then, through nsenter, in two namespaces held by child processes. build() has to
 * succeed before start_miniupnpd(), masquerade() and forwarding_rules() are used, because they act
 * on the router holder it creates. Each start kills the previous daemon, empties its chains and
 * writes configuration and log under a new run number, by which miniupnpd_log() finds the latest
 * log. inside() lets test code open sockets in another namespace without moving the calling
 * thread.
 */
#include "transport/candidates/gateway_topology.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

namespace quenda::tunnel::testing {

namespace {

using namespace std::chrono_literals;
namespace net = gateway_net;

// miniupnpd's nftables backend fills these chains; the forward policy accepts, so the
// masquerading router passes everything else too.
const char* const router_tables = R"(
table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
table ip nat {
  chain post { type nat hook postrouting priority 110; oifname "r1" masquerade random; }
}
table inet pcp_filter {
  chain input { type filter hook input priority -10; policy accept; }
}
)";

}  // namespace

std::string GatewayTopology::build() {
  std::string missing = netns::enter_fresh();
  if (!missing.empty()) return missing;
  router_ = std::make_unique<netns::Holder>();
  outside_ = std::make_unique<netns::Holder>();
  auto& r = *router_;
  auto& o = *outside_;
  // No duplicate address detection on the veths: while their link-local addresses are still
  // tentative, the first IPv6 packets across them wait about two seconds for neighbour
  // discovery, which a phone's first IPv6 dial would then measure.
  for (const netns::Holder* holder : std::initializer_list<const netns::Holder*>{nullptr, &r, &o}) {
    // The default is taken over by interfaces that appear in the namespace later, so it has to be
    // set before the veth pairs exist. A null holder stands for the calling thread's namespace.
    std::vector<std::string> argv{"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"};
    holder ? holder->run(argv) : netns::run(argv);
  }
  netns::veth("d0", r, "r0");
  netns::veth("d1", r, "r2");
  // veth() keeps one end here, but this pair joins router and outside, so both ends are moved
  // away. They are brought up afterwards because moving a link to another namespace takes it down.
  netns::run({"ip", "link", "add", "r1", "type", "veth", "peer", "name", "o0"});
  netns::run({"ip", "link", "set", "r1", "netns", std::to_string(r.pid())});
  netns::run({"ip", "link", "set", "o0", "netns", std::to_string(o.pid())});
  r.run({"ip", "link", "set", "r1", "up"});
  o.run({"ip", "link", "set", "o0", "up"});

  auto add = [](const netns::Holder* holder, const std::string& address, const char* device) {
    std::vector<std::string> argv{"ip", "addr", "add", address, "dev", device};
    if (address.find(':') != std::string::npos) argv.push_back("nodad");
    holder ? holder->run(argv) : netns::run(argv);
  };
  add(nullptr, std::string(net::desktop) + "/24", "d0");
  add(nullptr, "fd77::2/64", "d0");
  add(nullptr, std::string(net::desktop_v6) + "/64", "d0");
  add(nullptr, std::string(net::desktop_second) + "/24", "d1");
  add(&r, std::string(net::router) + "/24", "r0");
  add(&r, std::string(net::lan_stranger) + "/24", "r0");
  add(&r, "fd77::1/64", "r0");
  add(&r, "2001:db8:77::1/64", "r0");
  add(&r, std::string(net::router_second) + "/24", "r2");
  add(&r, std::string(net::wan) + "/24", "r1");
  add(&r, "2001:db8:78::1/64", "r1");
  add(&o, std::string(net::outside) + "/24", "o0");
  add(&o, std::string(net::outside_v6) + "/64", "o0");
  // A route is accepted only when its gateway is on a connected network, so the routes come after
  // the addresses.
  netns::run({"ip", "route", "add", "default", "via", net::router});
  netns::run({"ip", "-6", "route", "add", "default", "via", "2001:db8:77::1"});
  // The masquerade rule covers IPv4 alone. IPv6 packets keep the desktop's address, and without
  // this route the outside could not answer them.
  o.run({"ip", "-6", "route", "add", "2001:db8:77::/64", "via", "2001:db8:78::1"});
  r.run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  r.run({"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"});
  write_file(dir() / "router.nft", router_tables);
  r.run({"nft", "-f", (dir() / "router.nft").string()});
  return "";
}

GatewayTopology::~GatewayTopology() { stop_miniupnpd(); }

void GatewayTopology::start_miniupnpd(const Miniupnpd& offer) {
  // The old daemon goes first: it holds the ports the new one needs and could still write rules
  // into the chains flushed below.
  stop_miniupnpd();
  auto& r = *router_;
  // What an earlier run left in its chains is gone with it.
  for (const char* chain : {"miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"}) {
    r.run({"nft", "flush", "chain", "inet", "filter", chain});
  }
  r.run({"nft", "flush", "chain", "inet", "pcp_filter", "input"});
  if (offer.drop_pcp) {
    // The first payload byte is the version: 2 for PCP, 0 for NAT-PMP.
    r.run({"nft", "add", "rule", "inet", "pcp_filter", "input", "udp", "dport", "5351", "@th,64,8",
           "2", "drop"});
  }
  auto yes = [](bool on) { return on ? "yes" : "no"; };
  // The daemon listens on both LANs and lets ports from 1024 up be mapped for their addresses; the
  // last line refuses the rest. The lifetime floor comes from the offer, so a test can ask for
  // short leases.
  std::string config = std::string("ext_ifname=r1\nlistening_ip=r0\nlistening_ip=r2\n") +
                       "http_port=0\nenable_upnp=" + yes(offer.upnp) +
                       "\nenable_natpmp=" + yes(offer.natpmp) +
                       "\nsecure_mode=yes\nsystem_uptime=no\nmin_lifetime=" +
                       std::to_string(offer.min_lifetime) +
                       "\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                       "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                       "allow 1024-65535 10.78.0.0/24 1024-65535\n"
                       "deny 0-65535 0.0.0.0/0 0-65535\n";
  // The number goes up before the start, so after a failed start miniupnpd_log() still shows the
  // run that failed.
  auto name = "miniupnpd-" + std::to_string(++runs_);
  write_file(dir() / (name + ".conf"), config);
  auto log = dir() / (name + ".log");
  // It ends with this process even when a crash skips the destructor.
  auto command = r.inside({"miniupnpd", "-f", (dir() / (name + ".conf")).string(), "-d", "-P",
                           (dir() / (name + ".pid")).string()});
  // setpriv and nsenter replace themselves with the command that follows, and -d keeps miniupnpd
  // in the foreground. The spawned pid is therefore the daemon's, and stopping the Child kills the
  // daemon itself.
  command.insert(command.begin(), {"setpriv", "--pdeathsig", "KILL"});
  miniupnpd_ = netns::spawn(command, log.string());
  const char* ready = offer.natpmp ? "Listening for NAT-PMP/PCP traffic" : "HTTP listening on port";
  if (!eventually([&] { return read_file(log).find(ready) != std::string::npos; }, 20s)) {
    throw std::runtime_error("miniupnpd did not start: " + read_file(log));
  }
}

void GatewayTopology::stop_miniupnpd() { miniupnpd_.stop(); }

void GatewayTopology::masquerade(bool random_ports) {
  // Flushing first leaves one masquerade rule in the chain. Flows the router already tracks keep
  // the port they were given; the new rule applies to flows that start later.
  router_->run({"nft", "flush", "chain", "ip", "nat", "post"});
  std::vector<std::string> rule{"nft", "add", "rule", "ip", "nat", "post", "oifname", "r1",
                                "masquerade"};
  if (random_ports) rule.push_back("random");
  router_->run(rule);
}

std::string GatewayTopology::miniupnpd_log() {
  return runs_ == 0 ? "" : read_file(dir() / ("miniupnpd-" + std::to_string(runs_) + ".log"));
}

std::string GatewayTopology::forwarding_rules() {
  auto listing = dir() / "rules.txt";
  // netns::run() drops the output of a command that succeeds, so a shell writes the listing to a
  // file, which is overwritten at each call.
  netns::run({"sh", "-c",
              "nsenter -t " + std::to_string(router_->pid()) +
                  " -n -- nft list chain inet filter prerouting_miniupnpd > " + listing.string()});
  return read_file(listing);
}

void GatewayTopology::inside(const netns::Holder& holder, const std::function<void()>& step) {
  std::exception_ptr failure;
  // setns() moves just the thread that calls it, so a short-lived thread enters the namespace. The
  // join lets `step` use the caller's locals by reference, and a failure is carried back and
  // thrown again in the caller.
  std::thread([&] {
    try {
      int fd = ::open(("/proc/" + std::to_string(holder.pid()) + "/ns/net").c_str(),
                      O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("enter the namespace of " + std::to_string(holder.pid()));
      }
      ::close(fd);
      step();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quenda::tunnel::testing
