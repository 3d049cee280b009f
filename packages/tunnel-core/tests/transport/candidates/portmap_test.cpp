// The built-in port mapper against Debian's miniupnpd in a router namespace (UPnP IGD, NAT-PMP and
// PCP), with the candidates collector and the real direct endpoint in the desktop namespace; the
// network monitor watching real route changes; stand-ins in the router's namespace where the
// test needs a gateway or a stranger on the LAN that says what miniupnpd would not; and the real
// program paired by the phone simulator from outside through the mapped address, or reached from
// outside at its STUN-reflexive address after a punch asked for on its rendezvous channel. The
// topology is built once for the whole program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "async/pool.h"
#include "cmd/child.h"
#include "cmd/session.h"
#include "edge/bridge.h"
#include "edge/desktop.h"
#include "phone/http.h"
#include "phone/phone.h"
#include "phone/rendezvous.h"
#include "sidecar/status.h"
#include "support.h"
#include "transport/candidates/collector.h"
#include "transport/candidates/gateway_topology.h"
#include "transport/candidates/portmap/mapper.h"
#include "transport/candidates/portmap/pcp.h"
#include "transport/candidates/portmap/upnp.h"
#include "transport/candidates/stun_answer.h"
#include "transport/direct/desktop.h"
#include "transport/direct/endpoint.h"

namespace quenda::tunnel::testing {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace net = gateway_net;
using candidates::new_collector;
using nlohmann::json;

// Set before the first test runs. An empty `missing` means the topology is usable; other text
// names what the machine lacks and makes the fixture skip.
GatewayTopology* topology = nullptr;
std::string missing;

// SetUp() runs on the thread that later runs the tests, which matters because a namespace belongs
// to a thread. The pools, helper threads and child processes started after it inherit the desktop
// namespace.
class TopologyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    topology = new GatewayTopology;
    missing = topology->build();
  }
  void TearDown() override {
    delete topology;
    topology = nullptr;
  }
};
// The initializer registers the environment before main() runs the tests. GoogleTest takes
// ownership of the object.
const auto* environment = ::testing::AddGlobalTestEnvironment(new TopologyEnvironment);

// Takes the port in host order and fills in an IPv4 address. The larger storage type is what
// Udp::receive() yields too, so callers can use either for sending.
sockaddr_storage socket_address(const std::string& ip_text, std::uint16_t port) {
  sockaddr_storage out{};
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, ip_text.c_str(), &in->sin_addr);
  return out;
}

// A UDP socket of the test bound to one address and port.
class Udp {
 public:
  // The socket belongs to the namespace of the thread that constructs it, so a socket for the
  // router or the outside has to be made within GatewayTopology::inside(). It can then be used
  // from other threads.
  Udp(const std::string& ip_text, std::uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto address = socket_address(ip_text, port);
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) != 0) {
      throw std::runtime_error("bind " + ip_text + ":" + std::to_string(port));
    }
  }
  int fd() const { return socket_.get(); }
  // Empty after a timeout and after an error alike, so a serving loop simply tries again. A
  // datagram longer than 2048 bytes is cut to that size.
  std::optional<std::pair<std::string, sockaddr_storage>> receive(std::chrono::milliseconds limit) {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::string bytes(2048, '\0');
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    auto got = ::recvfrom(socket_.get(), bytes.data(), bytes.size(), 0,
                          reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return std::pair{bytes, from};
  }
  void send_to(std::string_view bytes, const sockaddr_storage& to) {
    ::sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(sockaddr_in));
  }

 private:
  UniqueFd socket_;
};

// Runs `serve` on a thread until destroyed; `serve` returns after each short wait.
class Loop {
 public:
  explicit Loop(std::function<void()> serve)
      : thread_([this, serve = std::move(serve)] {
          while (!stop_) serve();
        }) {}
  // The flag is looked at between two calls of `serve`, so destruction takes as long as the call
  // in progress. A `serve` that blocked for good would hang the test here.
  ~Loop() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before the thread so that it is initialized when the thread first reads it.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Answers Binding Requests with the address they came from, counting them.
struct ReflectingStun {
  // The loop is the last member and so is destroyed first: its thread has ended before the socket
  // and the counter go away.
  std::unique_ptr<Udp> socket;
  std::atomic<int> requests = 0;
  std::unique_ptr<Loop> loop;
  ReflectingStun() {
    GatewayTopology::inside(topology->outside(),
                            [&] { socket = std::make_unique<Udp>(net::outside, 3478); });
    loop = std::make_unique<Loop>([this] {
      auto got = socket->receive(50ms);
      // A datagram of another length gets no answer and does not count, so `requests` can be
      // compared exactly before and after a pass.
      if (!got || got->first.size() != 40) return;
      ++requests;
      auto* from = reinterpret_cast<sockaddr_in*>(&got->second);
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
      auto id = candidates::transaction_of(got->first);
      socket->send_to(candidates::success(id, candidates::xor_mapped(id, text, ntohs(from->sin_port))),
                      got->second);
    });
  }
  std::string server() const { return std::string(net::outside) + ":3478"; }
};

// What the mapper tells the collector, passed on and counted.
class CountingMapper : public PortMapper {
 public:
  explicit CountingMapper(std::unique_ptr<PortMapper> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<ProbeResult> probe() override { co_return co_await inner_->probe(); }
  boost::asio::awaitable<void> close() override { co_await inner_->close(); }
  std::optional<PortMapping> mapping() override { return inner_->mapping(); }
  void start(std::uint16_t port, std::function<void(MapperEvent)> on_event) override {
    // An event is counted before it is passed on, and some tests start the mapper with an empty
    // callback, hence the check. The lambda keeps `this`, so the wrapper has to live until the
    // inner mapper has been closed.
    inner_->start(port, [this, on_event = std::move(on_event)](MapperEvent event) {
      // An event other than network_changed counts as a mapping change, so a first grant and a
      // renewal both raise that counter.
      ++(event == MapperEvent::network_changed ? network_changes : mapping_changes);
      if (on_event) on_event(event);
    });
  }
  std::atomic<int> mapping_changes = 0;
  std::atomic<int> network_changes = 0;

 private:
  std::unique_ptr<PortMapper> inner_;
};

class Portmap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
    pool = std::make_unique<async::Pool>(2);
  }
  // GoogleTest calls this after a skipped SetUp() as well, when there is no pool and no endpoint.
  // The endpoints close on the pool's threads, so the pool is stopped after them.
  void TearDown() override {
    for (auto& endpoint : endpoints) async::run_and_wait(pool->executor(), endpoint->close());
    endpoints.clear();
    if (pool) pool->stop();
    if (topology) topology->stop_miniupnpd();
  }

  // The vector owns the endpoint until TearDown(), and the reference stays good when more are
  // added because the vector holds pointers. Endpoints of one test share one identity.
  transport::direct::Endpoint& endpoint() {
    endpoints.push_back(
        transport::direct::Endpoint::create(pool->executor(), bound_udp("::"), keys));
    return *endpoints.back();
  }

  // The executor, port and log are set here whatever `options` holds. A test passes options for
  // the rest, such as the lifetime or the clock.
  std::unique_ptr<CountingMapper> mapper(std::uint16_t port, portmap::MapperOptions options = {}) {
    options.executor = pool->executor();
    options.port = port;
    options.log = log();
    return std::make_unique<CountingMapper>(portmap::new_port_mapper(std::move(options)));
  }

  // The configuration carries plain pointers to the socket and the mapper, so both have to outlive
  // the collector. The tests create the collector last and close it before they end.
  std::unique_ptr<CandidateCollector> collector(transport::Socket& socket, PortMapper& mapper,
                                                std::vector<std::string> stun = {}) {
    CollectorConfig config;
    config.executor = pool->executor();
    config.socket = &socket;
    config.port = socket.local_addr().port;
    config.stun_servers = std::move(stun);
    config.mapper = &mapper;
    config.log = log();
    return new_collector(std::move(config));
  }

  // Lines can come from the pool's threads while the test reads them, hence the lock. They pile up
  // over the whole test, so in a loop over cases a search may also find a line of an earlier case.
  LogFunction log() {
    return [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      lines += std::string(line) + "\n";
    };
  }
  std::string logged() {
    std::lock_guard lock(log_mutex);
    return lines;
  }

  std::unique_ptr<async::Pool> pool;
  std::shared_ptr<const identity::Identity> keys =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::vector<std::shared_ptr<transport::direct::Endpoint>> endpoints;
  std::mutex log_mutex;
  std::string lines;
};

std::optional<Candidate> mapped_of(const CandidateSnapshot& snapshot) {
  for (const auto& candidate : snapshot.candidates) {
    if (candidate.type == "mapped") return candidate;
  }
  return std::nullopt;
}

TEST_F(Portmap, each_protocol_maps_the_direct_port_and_the_probe_names_who_answers) {
  struct Case {
    const char* name;
    Miniupnpd offer;
    const char* source;
    const char* probe;
  };
  // The flags are upnp, natpmp and drop_pcp. miniupnpd serves PCP together with NAT-PMP, so the
  // second case relies on the nftables rule that drops packets of version 2; the mapper then has
  // to settle for NAT-PMP.
  std::vector<Case> cases{
      {"UPnP IGD alone", {true, false, false}, "upnp", "o roteador responde a upnp"},
      {"NAT-PMP without PCP", {false, true, true}, "pmp", "o roteador responde a natpmp"},
      {"everything: PCP goes first", {true, true, false}, "pcp",
       "o roteador responde a pcp, natpmp, upnp"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    topology->start_miniupnpd(test.offer);
    // Endpoints of earlier cases stay open until TearDown(), so this one gets a different port.
    // The rule looked for below can therefore not be one that another case made.
    auto& socket = endpoint();
    std::uint16_t port = socket.local_addr().port;
    auto gateway = mapper(port);
    auto candidates = collector(socket, *gateway);
    ASSERT_TRUE(eventually([&] { return mapped_of(candidates->snapshot()).has_value(); }, 20s))
        << logged() << topology->miniupnpd_log();
    auto mapped = *mapped_of(candidates->snapshot());
    EXPECT_EQ(mapped.source, test.source);
    auto external = transport::parse_address(mapped.address);
    ASSERT_TRUE(external);
    EXPECT_EQ(external->ip.to_string(), net::wan);
    std::string forward = "dnat ip to " + std::string(net::desktop) + ":" + std::to_string(port);
    EXPECT_NE(topology->forwarding_rules().find(forward), std::string::npos);
    EXPECT_EQ(candidates->snapshot().mapping.protocol, test.source);

    auto probed = async::run_and_wait(pool->executor(), gateway->probe());
    EXPECT_EQ(probe_sentence(probed), test.probe);

    async::run_and_wait(pool->executor(), candidates->close());
    // There is no wait here on purpose of the check: the mapping has to be gone by the time
    // close() completes, not at some later moment.
    EXPECT_EQ(topology->forwarding_rules().find(forward), std::string::npos)
        << "closing deletes the mapping on the gateway";
  }
}

TEST_F(Portmap, a_short_lifetime_is_renewed_once_half_of_it_has_passed) {
  // The last value lowers the daemon's minimum lifetime to one second. With the usual 120 the six
  // seconds asked for below would be raised to two minutes, and no renewal would come within the
  // wait.
  topology->start_miniupnpd({false, true, false, 1});
  auto& socket = endpoint();
  portmap::MapperOptions options;
  options.lifetime = 6s;
  auto gateway = mapper(socket.local_addr().port, options);
  auto candidates = collector(socket, *gateway);
  std::vector<std::chrono::system_clock::time_point> good_until;
  bool always_mapped = true;
  ASSERT_TRUE(eventually(
      [&] {
        auto snapshot = candidates->snapshot();
        // Watching starts with the first grant, since there is no mapped candidate before it. From
        // then on a single poll without one is remembered, even if the candidate comes back.
        if (!good_until.empty()) always_mapped = always_mapped && mapped_of(snapshot).has_value();
        auto until = snapshot.mapping.good_until;
        // A new entry is made when the expiry differs from the last one seen, so two entries mean
        // one grant and one renewal.
        if (mapped_of(snapshot) && (good_until.empty() || until != good_until.back())) {
          good_until.push_back(until);
        }
        return good_until.size() >= 2;
      },
      20s))
      << logged();
  // The gap between expiries stands for the gap between grants. A grant at 0 s runs to 6 s and its
  // renewal at 3 s runs to 9 s, which gives 3 s; the lower bound leaves 400 ms of slack.
  auto renewed_after = good_until[1] - good_until[0];
  EXPECT_GE(renewed_after, 3s - 400ms) << "not before half of the lifetime";
  EXPECT_LT(renewed_after, 6s) << "before the first grant ran out";
  EXPECT_TRUE(always_mapped) << "the mapped candidate stays through the renewal";
  EXPECT_GE(gateway->mapping_changes, 2);
  async::run_and_wait(pool->executor(), candidates->close());
}

TEST_F(Portmap, a_live_mapping_suppresses_stun_and_a_new_default_route_brings_a_full_pass) {
  topology->start_miniupnpd({false, true, false});
  ReflectingStun stun;
  auto& socket = endpoint();
  std::uint16_t port = socket.local_addr().port;
  auto gateway = mapper(port);
  auto candidates = collector(socket, *gateway, {stun.server()});
  // The kinds are read after the snapshot has been turned into a NetStatus, so the test sees what
  // a status report would list.
  auto kinds = [&] {
    NetStatus status;
    fill_direct_from_snapshot(status, candidates->snapshot(), true,
                              std::chrono::system_clock::now());
    std::set<std::string> seen;
    for (const auto& candidate : status.direct.candidates) seen.insert(candidate.kind);
    return seen;
  };
  // Both kinds have to be there before the requests are counted. Otherwise a STUN query still
  // under way from the first pass could raise the count later and look like a new one.
  ASSERT_TRUE(eventually([&] { return kinds().contains("mapped") && kinds().contains("reflexive"); },
                         20s))
      << logged();
  EXPECT_TRUE(kinds().contains("lan"));
  int asked = stun.requests;
  // collect() is waited for to its end, so the comparison right after it covers the whole pass.
  async::run_and_wait(pool->executor(), candidates->collect());
  EXPECT_EQ(stun.requests, asked) << "a live mapping suppresses STUN";

  // The second LAN takes the default route: a network change, and a full pass that maps again
  // through the new gateway.
  netns::run({"ip", "route", "replace", "default", "via", net::router_second});
  ASSERT_TRUE(eventually([&] { return gateway->network_changes > 0; }, 10s)) << logged();
  EXPECT_NE(logged().find("portmap: the gateway changed"), std::string::npos);
  std::string second = std::string(net::desktop_second) + ":" + std::to_string(port);
  EXPECT_TRUE(eventually([&] {
    return topology->forwarding_rules().find("dnat ip to " + second) != std::string::npos;
  }, 10s)) << logged();
  // The topology is shared by the whole program, so the default route is put back for the tests
  // that follow.
  netns::run({"ip", "route", "replace", "default", "via", net::router});
  async::run_and_wait(pool->executor(), candidates->close());
}

TEST_F(Portmap, a_wall_clock_jump_forgets_the_mapping_and_maps_anew) {
  topology->start_miniupnpd({false, true, false});
  // The clock function below refers to these two, so they are declared before the mapper and
  // outlive it. They are atomic because the clock is read away from the test's thread.
  std::atomic<long long> ahead_seconds = 0;
  std::atomic<int> clock_reads = 0;
  portmap::MapperOptions options;
  options.clock_check = 100ms;
  options.wall_clock = [&] {
    ++clock_reads;
    return std::chrono::system_clock::now() + std::chrono::seconds(ahead_seconds.load());
  };
  auto& socket = endpoint();
  auto gateway = mapper(socket.local_addr().port, options);
  gateway->start(socket.local_addr().port, {});
  EXPECT_FALSE(gateway->mapping()) << "nothing before the first mapping";
  ASSERT_TRUE(eventually([&] { return gateway->mapping().has_value(); }, 10s)) << logged();
  // A mapping being present would not prove a new one was made, so the count of mapping events
  // before the jump is kept for comparison.
  int mapped_before = gateway->mapping_changes;
  // The monitor reads the clock when it starts watching and at every check; a jump before its
  // first reading is only where its clock starts. On a loaded machine the mapping can come first.
  ASSERT_TRUE(eventually([&] { return clock_reads >= 2; }, 10s));

  // The system's clock is left alone. What jumps is the value returned by `wall_clock`, which from
  // the next check on is an hour ahead of the time that has really passed.
  ahead_seconds = 3600;  // as after an hour of sleep
  ASSERT_TRUE(eventually([&] { return gateway->network_changes > 0; }, 10s)) << logged();
  EXPECT_NE(logged().find("portmap: the wall clock jumped"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    gateway->mapping();  // asking maps again
    return gateway->mapping_changes > mapped_before;
  }, 10s)) << logged();
  EXPECT_TRUE(gateway->mapping().has_value()) << logged();
  async::run_and_wait(pool->executor(), gateway->close());
}

// A small HTTP server of the test that counts connections and answers every request with `body`.
class Http {
 public:
  // Port 0 lets the system choose a free port, which getsockname() reads back, so the URL is known
  // only once the socket is bound. The serving thread starts last, when socket, port and body are
  // in place.
  Http(const netns::Holder& where, const std::string& ip_text, std::string body)
      : body_(std::move(body)) {
    GatewayTopology::inside(where, [&] {
      socket_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
      int on = 1;
      ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      auto address = socket_address(ip_text, 0);
      ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
      ::listen(socket_.get(), 8);
      socklen_t size = sizeof address;
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size);
      port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    });
    url_ = "http://" + ip_text + ":" + std::to_string(port_);
    loop_ = std::make_unique<Loop>([this] {
      pollfd ready{socket_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) return;
      UniqueFd client(::accept(socket_.get(), nullptr, nullptr));
      if (!client) return;
      // Counted on accept, before a byte is read, so a client that connects and sends nothing is
      // noticed too.
      ++connections;
      std::string request;
      char buffer[4096];
      // A request may arrive in pieces, so reading goes on to the blank line that ends its
      // headers. After two seconds of silence or a closed connection the loop gives up, and the
      // reply is written all the same. One client is served at a time.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{client.get(), POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) break;
        auto got = ::read(client.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(client.get(), reply.data(), reply.size());
    });
  }
  const std::string& url() const { return url_; }
  std::atomic<int> connections = 0;

 private:
  std::string body_;
  UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::string url_;
  // Last among the members, so its thread is joined before the socket and the body it uses are
  // destroyed.
  std::unique_ptr<Loop> loop_;
};

// A gateway tree with a single WANIPConnection service at the bottom. The control URL is the one
// part that varies: a path such as "/ctl" stays on the host that served the description, while a
// full URL can lead to another host.
std::string igd_description(const std::string& control_url) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
         "<controlURL>" + control_url + "</controlURL><eventSubURL>/evt</eventSubURL>"
         "<SCPDURL>/scpd.xml</SCPDURL></service></serviceList>"
         "</device></deviceList></device></deviceList></device></root>";
}

TEST_F(Portmap, only_an_igd_described_and_controlled_on_the_gateway_itself_is_asked) {
  // No miniupnpd: in the router's namespace, a stranger's description at another LAN address,
  // and the gateway's own description whose control URL leads to the stranger. Both answer
  // every SSDP search.
  Http stranger(topology->router(), net::lan_stranger, igd_description("/ctl"));
  // Built second because its description contains the stranger's URL, whose port is chosen when
  // the stranger is constructed.
  Http own(topology->router(), net::router, igd_description(stranger.url() + "/ctl"));
  std::unique_ptr<Udp> ssdp;
  GatewayTopology::inside(topology->router(), [&] {
    ssdp = std::make_unique<Udp>("0.0.0.0", 1900);
    ip_mreqn group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, net::router, &group.imr_address);
    ::setsockopt(ssdp->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
  });
  Loop answering([&] {
    auto got = ssdp->receive(50ms);
    if (!got || got->first.find("M-SEARCH") != 0) return;
    auto st = got->first.find("ST:");
    // The search target is repeated in the answer, since a searcher may ignore an answer about
    // something else. In "ST: upnp:rootdevice" the text after the three characters "ST:" is taken
    // up to the line's end, and the loop below strips the leading space.
    std::string target = st == std::string::npos
                             ? "upnp:rootdevice"
                             : got->first.substr(st + 3, got->first.find("\r\n", st) - st - 3);
    while (!target.empty() && target.front() == ' ') target.erase(0, 1);
    // Both answers leave from the same socket, so the LOCATION is what tells the descriptions
    // apart. The stranger's comes first, which would catch a mapper that takes the first answer.
    for (const auto& location : {stranger.url() + "/desc.xml", own.url() + "/desc.xml"}) {
      ssdp->send_to("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target +
                        "\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::" + target +
                        "\r\nEXT:\r\nSERVER: test/1 UPnP/1.0 test/1\r\nLOCATION: " + location +
                        "\r\n\r\n",
                    got->second);
    }
  });

  auto& socket = endpoint();
  auto gateway = mapper(socket.local_addr().port);
  auto probed = async::run_and_wait(pool->executor(), gateway->probe());
  // The gateway's own description does not count either, because its control URL leads to the
  // stranger.
  EXPECT_FALSE(probed.upnp);
  EXPECT_GT(own.connections, 0) << "the gateway's description is read";
  EXPECT_EQ(stranger.connections, 0) << "the stranger is never asked anything";

  gateway->start(socket.local_addr().port, {});
  gateway->mapping();
  EXPECT_TRUE(eventually([&] {
    // Waiting for this line shows that the attempt ran as far as the refusal. Without it, the
    // missing mapping below could just mean that nothing had happened yet.
    return logged().find("UPnP: the gateway's IGD points elsewhere") != std::string::npos;
  }, 20s)) << logged();
  EXPECT_FALSE(gateway->mapping());
  EXPECT_EQ(stranger.connections, 0);
  async::run_and_wait(pool->executor(), gateway->close());

  for (const auto& [url, expected] : std::vector<std::pair<std::string, bool>>{
           {"http://10.77.0.1:5000/rootDesc.xml", true},
           {"http://10.77.0.1/", true},
           {"http://10.77.0.1", true},
           {"https://10.77.0.1:5000/rootDesc.xml", false},
           {"http://10.77.0.12:5000/rootDesc.xml", false},
           {"http://10.77.0.1.example:5000/", false},
           {"http://10.77.0.1@10.77.0.9/", false},
           {"http://10.77.0.1:/x", false},
           {"http://10.77.0.1:123456/x", false},
       }) {
    EXPECT_EQ(portmap::on_gateway(url, ip::make_address_v4(net::router)), expected) << url;
  }
}

// A PCP and NAT-PMP gateway of the test's own on the router's port 5351, and two strangers that
// answer first, from another LAN address and from another port of the router, with what would
// map elsewhere. Each request is answered by the strangers, then by the gateway with something
// that matches no request of ours, then truly.
class LyingGateway {
 public:
  explicit LyingGateway(bool pcp) {
    GatewayTopology::inside(topology->router(), [&] {
      // These are the ports miniupnpd would use, so the test must not have it running. The second
      // stranger shares the gateway's address and differs from it by port alone.
      gateway_ = std::make_unique<Udp>(net::router, portmap::gateway_port);
      strangers_.push_back(std::make_unique<Udp>(net::lan_stranger, portmap::gateway_port));
      strangers_.push_back(std::make_unique<Udp>(net::router, portmap::gateway_port + 1));
    });
    // `pcp` is captured by value because the thread goes on after the constructor has returned.
    loop_ = std::make_unique<Loop>([this, pcp] {
      auto got = gateway_->receive(50ms);
      if (!got) return;
      const std::string& ask = got->first;
      // All the answers go to the address the request came from, so the mapper can tell them apart
      // only by sender and content. The truth comes last, after each wrong answer has had its
      // chance.
      auto send_all = [&](const std::string& lie, const std::string& unrelated,
                          const std::string& truth) {
        for (auto& stranger : strangers_) stranger->send_to(lie, got->second);
        gateway_->send_to(unrelated, got->second);
        gateway_->send_to(truth, got->second);
      };
      // A PCP MAP request is 60 bytes long: a header of 24 and 36 for the mapping. Byte 0 is the
      // version and byte 1 the opcode.
      if (pcp && ask.size() == 60 && ask[0] == 2 && ask[1] == 1) {
        // Starts from zeros, which leaves the result code at success. The nonce and the internal
        // port are what ties an answer to its request. The external address is written in IPv6
        // form, with 0xff in bytes 54 and 55 and the IPv4 address behind them.
        auto answer = [&](const std::string& nonce, const char* external, std::uint16_t port) {
          std::string out(60, '\0');
          out[0] = 2;
          out[1] = static_cast<char>(0x81);
          out[7] = static_cast<char>(120);  // lifetime
          out.replace(24, 12, nonce);
          out[36] = 17;
          out.replace(40, 2, ask.substr(40, 2));
          // The port goes out high byte first: 4000 becomes 15 and 160, since 15 * 256 + 160 =
          // 4000.
          out[42] = static_cast<char>(port >> 8);
          out[43] = static_cast<char>(port);
          out[54] = out[55] = static_cast<char>(0xff);
          in_addr address{};
          ::inet_pton(AF_INET, external, &address);
          out.replace(56, 4, reinterpret_cast<const char*>(&address), 4);
          return out;
        };
        std::string nonce = ask.substr(24, 12);
        std::string other_nonce = nonce;
        // Flipping one bit is enough to make the nonce differ from the real one, whatever it was.
        // The rest of that answer is well formed, so the nonce is the reason to drop it.
        other_nonce[0] = static_cast<char>(other_nonce[0] ^ 1);
        send_all(answer(nonce, "203.0.113.66", 1), answer(other_nonce, "203.0.113.77", 2),
                 answer(nonce, net::wan, 4000));
      } else if (!pcp && ask.size() == 2 && ask[0] == 0 && ask[1] == 0) {
        auto address = [](const char* external) {
          // The length is given because the text begins with a zero byte, at which a constructor
          // without it would stop and give an empty string.
          std::string out("\0\x80\0\0\0\0\0\1", 8);
          in_addr in{};
          ::inet_pton(AF_INET, external, &in);
          return out + std::string(reinterpret_cast<const char*>(&in), 4);
        };
        std::string unrelated("\0\x81\0\0\0\0\0\1\0\1\0\1\0\0\0\x78", 16);  // a mapping answer
        // The middle answer comes from the right address and port but belongs to the other kind of
        // request, so it has to be dropped by its opcode.
        send_all(address("203.0.113.66"), unrelated, address(net::wan));
      } else if (!pcp && ask.size() == 12 && ask[0] == 0 && ask[1] == 1) {
        // Takes the internal port as the two bytes found in the request, so the true answer
        // repeats them unchanged.
        auto mapping = [&](const std::string& internal, std::uint16_t external) {
          std::string out("\0\x81\0\0\0\0\0\1", 8);
          out += internal;
          out += static_cast<char>(external >> 8);
          out += static_cast<char>(external);
          return out + std::string("\0\0\0\x78", 4);
        };
        std::string other_port = ask.substr(4, 2);
        // The lowest bit is flipped, so 40000 turns into 40001 and 40001 into 40000. The answer
        // then speaks of a port nobody asked about.
        other_port[1] = static_cast<char>(other_port[1] ^ 1);
        send_all(mapping(ask.substr(4, 2), 1), mapping(other_port, 2),
                 mapping(ask.substr(4, 2), 4000));
      }
      // Anything else (PCP on the NAT-PMP run) goes unanswered.
    });
  }

 private:
  std::unique_ptr<Udp> gateway_;
  std::vector<std::unique_ptr<Udp>> strangers_;
  std::unique_ptr<Loop> loop_;
};

TEST_F(Portmap, pcp_and_nat_pmp_answers_count_only_from_the_gateways_port_and_for_our_request) {
  for (bool pcp : {true, false}) {
    SCOPED_TRACE(pcp ? "PCP" : "NAT-PMP");
    // Lives for one round and is destroyed after the mapper, so it still answers while the mapper
    // closes. In the second round PCP requests get no answer, and the mapper has to move on to
    // NAT-PMP by itself.
    LyingGateway lying(pcp);
    auto& socket = endpoint();
    auto gateway = mapper(socket.local_addr().port);
    gateway->start(socket.local_addr().port, {});
    gateway->mapping();
    ASSERT_TRUE(eventually([&] { return gateway->mapping().has_value(); }, 20s)) << logged();
    auto held = *gateway->mapping();
    // The false answers carry other addresses or the external ports 1 and 2. This exact text can
    // therefore come only from the true ones.
    EXPECT_EQ(held.external, std::string(net::wan) + ":4000");
    EXPECT_EQ(held.protocol, pcp ? "pcp" : "pmp");
    async::run_and_wait(pool->executor(), gateway->close());
  }
}

// What the real program is started with here: its static site, the stand-in bridge, no Tor.
json start_arguments(const TempDir& site, const StandInBridge& bridge, const std::string& proxy_secret) {
  return {{"desktopName", "pc"},
          {"requireApproval", false},
          {"tor", false},
          {"staticDir", site.path().native()},
          {"bridgeUrl", bridge.url()},
          {"proxySecret", proxy_secret}};
}

TEST_F(Portmap, the_real_program_is_paired_from_outside_through_its_mapped_address) {
  topology->start_miniupnpd({false, true, false});
  ReflectingStun stun;
  TempDir state;
  TempDir site;
  write_file(site.path() / "mobile.html", "phone page");
  StandInBridge bridge;
  ::setenv("QUENDA_TUNNEL_STUN", stun.server().c_str(), 1);
  ::unsetenv("QUENDA_TUNNEL_PORTMAP");
  // The program gets its environment when it is started, so the STUN server has to be set before
  // this line.
  auto child = greeted(state.path());
  child->send(request(2, "net.start", start_arguments(site, bridge, "proxy-secret-of-the-mapped-road-0123456789")));
  ASSERT_EQ(reply_to(*child, 2)["ok"], true);

  json direct;
  std::uint64_t id = 3;
  // Each poll is a request with a new id, and `direct` keeps the last reply. Later checks
  // therefore look at the very status that ended the wait.
  auto kinds = [&] {
    child->send(request(id, "net.status", json::object()));
    direct = reply_to(*child, id++)["result"]["direct"];
    std::set<std::string> seen;
    for (const auto& candidate : direct["candidates"]) seen.insert(candidate["kind"]);
    return seen;
  };
  // The sets have to be equal, so a missing kind and an unexpected one both keep the wait going
  // until it fails.
  ASSERT_TRUE(eventually([&] { return kinds() == std::set<std::string>{"lan", "ipv6", "mapped", "reflexive"}; },
                         20s))
      << direct.dump();
  EXPECT_EQ(direct["mapping"]["protocol"], "pcp") << direct.dump();
  std::string mapped = direct["mapping"]["external"];

  child->send(request(id, "diagnostics.run", json::object()));
  json diagnosis = reply_to(*child, id++);
  // Stays empty when the check or its detail is absent, and the comparison below then fails with
  // readable text.
  std::string port_check;
  for (const auto& check : diagnosis["result"]["checks"]) {
    if (check["id"] == "port_mapping") port_check = check.value("detail", "");
  }
  EXPECT_EQ(port_check, "pcp " + mapped);

  child->send(request(id, "pair.begin", json::object()));
  json begun = reply_to(*child, id++);
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  auto code = decode_code(begun["result"]["payload"].get<std::string>());
  // A phone that scans the code away from home depends on this entry, because it cannot reach the
  // desktop's LAN address from there.
  bool in_code = false;
  for (const auto& candidate : code["c"]) in_code = in_code || candidate["a"] == mapped;
  EXPECT_TRUE(in_code) << code.dump();

  auto key = phone::PhoneKey::ed25519();
  auto target = transport::parse_address(mapped);
  ASSERT_TRUE(target);
  std::unique_ptr<phone::Phone> phone;
  // Only the connecting has to happen in the outside namespace. The socket stays there, and the
  // exchanges below run from the test's own thread.
  GatewayTopology::inside(topology->outside(), [&] {
    phone::Options options;
    options.key = key;
    phone = phone::Phone::connect(socket_address(target->ip.to_string(), target->port), options);
  });
  ASSERT_TRUE(phone->handshake_completed());
  auto stream = phone->open_stream('D');
  auto paired = phone::exchange(*phone, stream, post_pair(pair_body(code, key->key_text)));
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200) << paired->body;
  auto answer = json::parse(paired->body);

  // A second stream on the same connection carries the upgrade, with the token that pairing
  // returned.
  auto socket = phone->open_stream('D');
  auto switched = phone::exchange(*phone, socket, upgrade_request(answer["token"], {}));
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 101) << switched->body;
  // Bytes that came along with the response head are handed on to echo_through(), so they are not
  // missing from the comparison.
  std::string pending = switched->rest;
  std::string sent(1 << 20, '\0');
  // Multiples of 7 alone would repeat every 256 bytes and could hide a lost block. The second term
  // shifts the pattern every 331 bytes: positions 0 and 256 both hold 0, but position 512 holds 1.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 331);
  auto echoed = phone::echo_through(*phone, socket, pending, sent);
  EXPECT_TRUE(echoed == sent) << "a mebibyte each way through the gateway's forward";
  phone.reset();

  child->send(request(id, "net.stop", json::object()));
  ASSERT_EQ(reply_to(*child, id++)["ok"], true);
  // Looked up without a wait, so the rule has to be gone before the program replies to net.stop.
  EXPECT_EQ(topology->forwarding_rules().find(std::string("dnat ip to ") + net::desktop),
            std::string::npos)
      << "the stopped network deleted its mapping";
  // The program is expected to end by itself, with status 0, once its input closes.
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// For one test, the router gives a source's later flows the WAN port its first flow got, as a home
// router does; afterwards every flow gets a random one again.
class KeptWanPorts {
 public:
  // A failed ASSERT returns from the test at once. Restoring in the destructor keeps the changed
  // rule from reaching the tests that run after it.
  KeptWanPorts() { topology->masquerade(false); }
  ~KeptWanPorts() { topology->masquerade(true); }
};

TEST_F(Portmap, a_phone_outside_reaches_the_real_program_at_its_reflexive_address_after_a_punch) {
  KeptWanPorts kept;
  ReflectingStun stun;
  TempDir state;
  TempDir site;
  write_file(site.path() / "mobile.html", "phone page");
  StandInBridge bridge;
  ::setenv("QUENDA_TUNNEL_STUN", stun.server().c_str(), 1);
  ::setenv("QUENDA_TUNNEL_PORTMAP", "off", 1);  // behind the masquerade alone
  // Port mapping is turned off for the program started here. The variable is removed right
  // afterwards so that programs started by other tests do not inherit it.
  auto child = greeted(state.path());
  ::unsetenv("QUENDA_TUNNEL_PORTMAP");
  child->send(request(2, "net.start", start_arguments(site, bridge, "proxy-secret-of-the-punched-road-0123456789")));
  ASSERT_EQ(reply_to(*child, 2)["ok"], true);

  json direct;
  std::uint64_t id = 3;
  std::optional<transport::Address> home_address;
  std::string reflexive;
  ASSERT_TRUE(eventually([&] {
    child->send(request(id, "net.status", json::object()));
    direct = reply_to(*child, id++)["result"]["direct"];
    for (const auto& candidate : direct["candidates"]) {
      std::string address = candidate["addr"];
      if (candidate["kind"] == "lan" && address.starts_with(std::string(net::desktop) + ":")) {
        home_address = transport::parse_address(address);
      }
      if (candidate["kind"] == "reflexive") reflexive = address;
    }
    return home_address && !reflexive.empty();
  }, 20s)) << direct.dump();
  auto target = transport::parse_address(reflexive);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->ip.to_string(), net::wan);

  auto key = phone::PhoneKey::ed25519();
  // The router's namespace has an address on the desktop's LAN and so can stand for a phone at
  // home. Each call makes a new connection with the same key, which is how the desktop can know
  // the phone again after pairing.
  auto at_home = [&] {
    phone::Options options;
    options.key = key;
    std::unique_ptr<phone::Phone> phone;
    GatewayTopology::inside(topology->router(), [&] {
      phone = phone::Phone::connect(socket_address(net::desktop, home_address->port), options);
    });
    return phone;
  };
  child->send(request(id, "pair.begin", json::object()));
  json begun = reply_to(*child, id++);
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  auto code = decode_code(begun["result"]["payload"].get<std::string>());
  {
    // The pairing connection ends with this block, before the phone connects again for its
    // rendezvous channel.
    auto pairing = at_home();
    ASSERT_TRUE(pairing->handshake_completed());
    auto stream = pairing->open_stream('D');
    auto paired = phone::exchange(*pairing, stream, post_pair(pair_body(code, key->key_text)));
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->status, 200) << paired->body;
  }

  // The phone keeps its rendezvous channel over the LAN and, away from home, asks for a punch
  // towards its own address there.
  auto home = at_home();
  ASSERT_TRUE(home->handshake_completed());
  phone::Rendezvous channel(*home, key->key_text);
  channel.hello();
  ASSERT_TRUE(channel.expect("hello"));
  // Below the ephemeral ports of earlier phones, whose flows the router still tracks.
  constexpr std::uint16_t away_port = 20999;
  std::unique_ptr<Udp> away_socket;
  GatewayTopology::inside(topology->outside(),
                          [&] { away_socket = std::make_unique<Udp>(net::outside, away_port); });
  phone::Json own{{"t", "stun"}, {"a", std::string(net::outside) + ":" + std::to_string(away_port)}};
  // send() returns a value that stands for the message. The punch request names the candidate list
  // by it, and the acknowledgement below has to name the punch request in the same way.
  auto list = channel.send("candidates", {{"ttlMs", 60000}, {"list", phone::Json::array({own})}});
  auto asked = channel.send("punch_request", {{"candidates", list}});
  auto ack = channel.expect("punch_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["punchAck"], phone::Json({{"request", asked}, {"accepted", true}}));

  // The desktop's probe comes through the router from the address STUN reported; answered, it
  // ends the punch, and the phone dials that address from the punched port.
  auto probe = away_socket->receive(5s);
  ASSERT_TRUE(probe) << "no probe came through the router";
  // Nine bytes of fixed prefix and sixteen that follow it make 25.
  ASSERT_EQ(probe->first.size(), 25u);
  EXPECT_EQ(probe->first.substr(0, 9), std::string("\0QUENDA\1\1", 9));
  auto* from = reinterpret_cast<sockaddr_in*>(&probe->second);
  char from_ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &from->sin_addr, from_ip, sizeof from_ip);
  // The STUN query went to port 3478 and this probe to port 20999, yet both must show the same WAN
  // port. With the usual random ports the router would give the new flow another one, and the
  // reported address would lead nowhere.
  EXPECT_EQ(std::string(from_ip) + ":" + std::to_string(ntohs(from->sin_port)), reflexive);
  // The reply changes the ninth byte from 1 to 2 and returns the probe's remaining 16 bytes
  // unchanged, so the desktop can match it to what it sent.
  away_socket->send_to(std::string("\0QUENDA\1\2", 9) + probe->first.substr(9), probe->second);
  // The port has to be free before the phone can bind it. The router goes on tracking the flow
  // after the socket is closed.
  away_socket.reset();

  std::unique_ptr<phone::Phone> away;
  GatewayTopology::inside(topology->outside(), [&] {
    phone::Options options;
    options.key = key;
    // The router passes inbound packets to the desktop because they match the tracked flow from
    // that port. From another local port they would match none and would end at the router itself.
    options.local_port = away_port;
    away = phone::Phone::connect(socket_address(target->ip.to_string(), target->port), options);
  });
  ASSERT_TRUE(away->handshake_completed()) << "the punched path leads to the desktop";
  auto stream = away->open_stream('D');
  // The key was paired at home, so the request over the punched path needs no new pairing. A reply
  // shows that streams work there, beyond the handshake.
  auto health = phone::exchange(*away, stream, phone::request_text("GET", "/api/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  away.reset();
  home.reset();

  child->send(request(id, "net.stop", json::object()));
  ASSERT_EQ(reply_to(*child, id++)["ok"], true);
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace quenda::tunnel::testing
