// The candidates collector and its STUN client on the real direct endpoint, inside network
// namespaces each test makes: veth interfaces with test addresses for the ranking, a router
// namespace that masquerades for a real coturn in an outside namespace, and UDP sockets of the
// test that stay silent, answer from elsewhere or report private addresses.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "async/pool.h"
#include "pairing/registry.h"
#include "pairing/sessions.h"
#include "sidecar/network.h"
#include "sidecar/status.h"
#include "support.h"
#include "transport/candidates/collector.h"
#include "transport/candidates/netns.h"
#include "transport/candidates/stun_answer.h"
#include "transport/candidates/stun.h"
#include "transport/direct/udp_peer.h"

namespace quenda::tunnel::candidates {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace netns = testing::netns;
using testing::UdpPeer;

// What the components log, kept for the test to read.
class Lines {
 public:
  // The returned function captures this object, so it must outlive every component that logs
  // through it. The lock lets pool threads log while the test reads, and each view is copied into
  // a string because the text behind it may not last beyond the call.
  LogFunction function() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // Returns copies made under the lock, so the caller can go through them while logging continues.
  // An empty part matches every line.
  std::vector<std::string> matching(std::string_view part) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A port mapper whose mapping the test sets; it tells the collector through the event it got.
class ScriptedMapper : public PortMapper {
 public:
  boost::asio::awaitable<ProbeResult> probe() override { co_return ProbeResult{}; }
  boost::asio::awaitable<void> close() override { co_return; }
  std::optional<PortMapping> mapping() override {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Only keeps the callback: nothing is reported until grant() runs. The port is ignored.
  void start(std::uint16_t, std::function<void(MapperEvent)> on_event) override {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(on_event);
  }
  // The collector has to have called start() first, because invoking an empty std::function
  // throws.
  void grant(PortMapping mapping) {
    std::function<void(MapperEvent)> tell;
    {
      std::lock_guard lock(mutex_);
      held_ = std::move(mapping);
      tell = on_event_;
    }
    // Called after the lock is released: the receiver may come straight back through mapping(),
    // which takes the same non-recursive mutex and would deadlock. The mapping is stored before
    // this call, so whoever reacts to the event finds the new value.
    tell(MapperEvent::mapping_changed);
  }

 private:
  std::mutex mutex_;
  std::optional<PortMapping> held_;
  std::function<void(MapperEvent)> on_event_;
};


// Runs each test in a fresh network namespace with a two-thread pool, so addresses and routes one
// test adds cannot reach another. Endpoints are owned here and closed after the test body;
// collectors belong to the tests, which close them while the endpoint and the pool still work.
class Reach : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before the pool because a Linux network namespace belongs to a thread and new
    // threads inherit their creator's. Pool threads started earlier would work in the old
    // namespace.
    std::string missing = netns::enter_fresh();
    // Skipping returns from SetUp with the pool still null. TearDown runs all the same, which is
    // why it checks the pool, and with no endpoints its loop never touches the executor.
    if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
    pool = std::make_unique<async::Pool>(2);
  }
  void TearDown() override {
    // Closing runs on the pool, so every endpoint must be closed and let go before the pool stops;
    // the other order would leave the wait without a thread to finish it.
    for (auto& endpoint : endpoints) async::run_and_wait(pool->executor(), endpoint->close());
    endpoints.clear();
    if (pool) pool->stop();
  }

  // The real direct endpoint on `host` and a free port.
  transport::direct::Endpoint& endpoint(const char* host) {
    // The vector holds shared pointers, so references handed out earlier stay valid when it grows
    // for a second endpoint. They last until TearDown clears it.
    endpoints.push_back(
        transport::direct::Endpoint::create(pool->executor(), testing::bound_udp(host), keys));
    return *endpoints.back();
  }

  // Builds settings that a test may still change before creating the collector. The port comes
  // from the bound socket, so the candidates carry the free port the system picked.
  CollectorConfig config(transport::Socket& socket, std::vector<std::string> servers = {}) {
    CollectorConfig out;
    out.executor = pool->executor();
    out.socket = &socket;
    out.port = socket.local_addr().port;
    out.stun_servers = std::move(servers);
    out.on_change = [this](const CandidateSnapshot&) { ++changes; };
    out.log = lines.function();
    return out;
  }

  void close(CandidateCollector& collector) {
    async::run_and_wait(pool->executor(), collector.close());
  }

  std::unique_ptr<async::Pool> pool;
  std::shared_ptr<const identity::Identity> keys =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::vector<std::shared_ptr<transport::direct::Endpoint>> endpoints;
  Lines lines;
  // Raised by the collector's callback, possibly on a pool thread, while the test thread polls it.
  std::atomic<int> changes = 0;
};

using Listed = std::vector<std::pair<std::string, std::string>>;  // type and address

// Leaves out the source and keeps the order, so comparing two lists also checks the ranking.
Listed listed(const CandidateSnapshot& snapshot) {
  Listed out;
  for (const auto& candidate : snapshot.candidates) out.emplace_back(candidate.type, candidate.address);
  return out;
}

std::string with_port(const std::string& ip_text, std::uint16_t port) {
  return ip_text.find(':') != std::string::npos ? "[" + ip_text + "]:" + std::to_string(port)
                                                : ip_text + ":" + std::to_string(port);
}

// Answers every Binding Request it gets with the reflexive address it was told, counting them.
class Responder {
 public:
  Responder(std::string address, std::uint16_t port)
      : address_(std::move(address)), mapped_port_(port) {
    // Started in the constructor body, when all the members the thread uses are already
    // initialised.
    thread_ = std::thread([this] {
      while (!stop_) {
        // The short timeout bounds how long the destructor waits, since the stop flag is only
        // looked at between receives.
        auto got = socket_.receive(50ms);
        if (!got || got->bytes.size() != binding_request_size) continue;
        // Counted before the answer leaves, so a client that has the answer can rely on requests()
        // including its request.
        ++requests_;
        std::string id = transaction_of(got->bytes);
        socket_.send_to(success(id, xor_mapped(id, address_, mapped_port_)), got->from);
      }
    });
  }
  // The thread uses the socket and the address, so it is joined before the members go away.
  // Destroying a thread that is still joinable would also end the process.
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(socket_.port()); }
  int requests() const { return requests_; }

 private:
  UdpPeer socket_;
  std::string address_;
  std::uint16_t mapped_port_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

// Follows one collector through its states: interface addresses with STUN, then a granted mapping,
// a forced pass, the QR choice and a network change. Afterwards it checks how the bound address
// narrows the interface list.
TEST_F(Reach, interface_candidates_are_ranked_filtered_and_joined_by_mapped_and_stun) {
  // qa is listed first, qb holds the IPv4 default route, qc the IPv6 one and every address that
  // must not become a candidate.
  netns::Holder far;
  for (const char* name : {"qa", "qb", "qc"}) netns::veth(name, far, std::string("p") + name);
  auto add = [](const char* address, const char* device) {
    std::vector<std::string> argv{"ip", "addr", "add", address, "dev", device};
    // Without nodad a new IPv6 address stays tentative while duplicate address detection runs, and
    // could not be used at once.
    if (std::string_view(address).find(':') != std::string_view::npos) argv.push_back("nodad");
    netns::run(argv);
  };
  add("10.0.0.5/24", "qa");
  add("192.168.1.20/24", "qb");
  netns::run({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "qb"});
  for (const char* address : {"100.64.0.7/10", "203.0.113.9/24", "169.254.3.3/16", "127.0.0.9/8",
                              "fd00:77::7/64", "2001:db8:77::7/64"}) {
    add(address, "qc");
  }
  netns::run({"ip", "-6", "route", "add", "default", "via", "2001:db8:77::1", "dev", "qc"});

  Responder stun("198.51.100.30", 4740);
  ScriptedMapper mapper;
  auto& socket = endpoint("::");
  std::uint16_t port = socket.local_addr().port;
  auto settings = config(socket, {stun.server()});
  settings.mapper = &mapper;
  auto collector = new_collector(settings);

  // The address on the IPv4 default route leads, the other IPv4 ones follow in interface order,
  // then the unique local IPv6 address, still of type lan, and last the global one of type ipv6.
  Listed interfaces{{"lan", with_port("192.168.1.20", port)},
                    {"lan", with_port("10.0.0.5", port)},
                    {"lan", with_port("100.64.0.7", port)},
                    {"lan", with_port("fd00:77::7", port)},
                    {"ipv6", with_port("2001:db8:77::7", port)}};
  Listed with_stun = interfaces;
  with_stun.emplace_back("stun", "198.51.100.30:4740");
  // The collector publishes from the pool, so the test polls until the whole ordered list matches
  // instead of reading it once.
  ASSERT_TRUE(testing::eventually([&] { return listed(collector->snapshot()) == with_stun; }))
      << ::testing::PrintToString(listed(collector->snapshot()));
  EXPECT_EQ(collector->snapshot().candidates.back().source, stun.server());

  mapper.grant({"upnp", "198.51.100.20:4740", std::chrono::system_clock::now() + 1h});
  Listed everything = interfaces;
  everything.emplace_back("mapped", "198.51.100.20:4740");
  everything.emplace_back("stun", "198.51.100.30:4740");
  ASSERT_TRUE(testing::eventually([&] { return listed(collector->snapshot()) == everything; }))
      << ::testing::PrintToString(listed(collector->snapshot()));
  auto snapshot = collector->snapshot();
  EXPECT_EQ(snapshot.mapping.protocol, "upnp");
  // The five interface candidates take indexes 0 to 4, so the mapped one stands at 5, before the
  // STUN one at 6.
  EXPECT_EQ(snapshot.candidates[5].source, "upnp");

  int asked = stun.requests();
  async::run_and_wait(pool->executor(), collector->collect());
  EXPECT_EQ(stun.requests(), asked) << "a live mapping suppresses STUN";
  EXPECT_EQ(listed(collector->snapshot()), everything) << "and the earlier STUN result stays";

  std::vector<pairing::Candidate> qr = for_qr(collector->snapshot());
  std::vector<std::string> qr_addresses;
  for (const auto& candidate : qr) qr_addresses.push_back(candidate.a);
  EXPECT_EQ(qr_addresses,
            (std::vector<std::string>{with_port("192.168.1.20", port),
                                      with_port("2001:db8:77::7", port), "198.51.100.20:4740",
                                      "198.51.100.30:4740", with_port("10.0.0.5", port),
                                      with_port("100.64.0.7", port)}));

  collector->network_changed();
  Listed without_stun = interfaces;
  without_stun.emplace_back("mapped", "198.51.100.20:4740");
  EXPECT_TRUE(testing::eventually([&] { return listed(collector->snapshot()) == without_stun; }))
      << "a network change forgets what STUN found; the mapping still suppresses a new query";
  close(*collector);

  // Which interface addresses a socket answers on follows from its bound address.
  struct Bound {
    const char* host;
    Listed expected;
  };
  // An IPv4 wildcard socket cannot answer on the IPv6 addresses, so both disappear and the IPv4
  // ranking stays as it was.
  auto v4_only = [](std::uint16_t on) {
    return Listed{{"lan", with_port("192.168.1.20", on)},
                  {"lan", with_port("10.0.0.5", on)},
                  {"lan", with_port("100.64.0.7", on)}};
  };
  for (const char* host : {"0.0.0.0", "192.168.1.20"}) {
    auto& bound = endpoint(host);
    std::uint16_t on = bound.local_addr().port;
    Listed expected = std::string_view(host) == "0.0.0.0"
                          ? v4_only(on)
                          : Listed{{"lan", with_port("192.168.1.20", on)}};
    auto only = new_collector(config(bound));
    EXPECT_TRUE(testing::eventually([&] { return listed(only->snapshot()) == expected; }))
        << host << ": " << ::testing::PrintToString(listed(only->snapshot()));
    close(*only);
  }
}

// Holds the STUN answer back to show that publication happens in steps within one pass: interfaces
// first, then the mapping, then the reflexive address.
TEST_F(Reach, interface_and_mapped_candidates_reach_the_owner_while_stun_still_waits) {
  netns::Holder far;
  netns::veth("qa", far, "pqa");
  netns::run({"ip", "addr", "add", "10.0.0.5/24", "dev", "qa"});
  // The STUN server answers only when the test does; the budget outlasts the test.
  UdpPeer server("127.0.0.1");
  ScriptedMapper mapper;
  auto& socket = endpoint("0.0.0.0");
  std::uint16_t port = socket.local_addr().port;
  auto settings = config(socket, {"127.0.0.1:" + std::to_string(server.port())});
  // The query must still be pending when the mapping is granted and when the answer is finally
  // sent, however slow the machine is.
  settings.stun_timeout = 60s;
  settings.mapper = &mapper;
  std::mutex mutex;
  std::vector<Listed> told;
  // Replaces the fixture's counter with a history of every published list. The lock is needed
  // because publications come from the pool while the test searches the history.
  settings.on_change = [&](const CandidateSnapshot& snapshot) {
    std::lock_guard lock(mutex);
    told.push_back(listed(snapshot));
  };
  // Searches the history, not the current snapshot, since a short-lived state could be replaced
  // between two polls.
  auto was_told = [&](const Listed& list) {
    return testing::eventually([&] {
      std::lock_guard lock(mutex);
      return std::find(told.begin(), told.end(), list) != told.end();
    });
  };
  auto collector = new_collector(settings);
  // A request in hand proves the query has begun and is unanswered, so whatever is published
  // before the reply below did not wait for STUN.
  auto request = server.receive();
  ASSERT_TRUE(request) << "the first pass asks STUN";

  Listed interfaces{{"lan", with_port("10.0.0.5", port)}};
  EXPECT_TRUE(was_told(interfaces)) << "the interface candidates do not wait for STUN";
  mapper.grant({"pcp", "198.51.100.20:4740", std::chrono::system_clock::now() + 1h});
  Listed mapped = interfaces;
  mapped.emplace_back("mapped", "198.51.100.20:4740");
  EXPECT_TRUE(was_told(mapped)) << "a mapping granted during the query is published at once";

  // The reply has to carry the transaction id of the request. Retransmissions repeat the same
  // transaction, so answering the first datagram is still valid after later ones were sent.
  std::string id = transaction_of(request->bytes);
  server.send_to(success(id, xor_mapped(id, "198.51.100.30", 4740)), request->from);
  Listed everything = mapped;
  everything.emplace_back("stun", "198.51.100.30:4740");
  EXPECT_TRUE(was_told(everything)) << "the pass ends with the STUN answer";
  close(*collector);
}

TEST_F(Reach, stun_through_a_masquerading_router_reports_its_wan_address_from_real_coturn) {
  testing::TempDir dir;
  netns::Holder router;
  netns::Holder outside;
  netns::veth("d0", router, "r0");
  netns::run({"ip", "addr", "add", "10.77.0.2/24", "dev", "d0"});
  netns::run({"ip", "route", "add", "default", "via", "10.77.0.1"});
  router.run({"ip", "addr", "add", "10.77.0.1/24", "dev", "r0"});
  netns::run({"ip", "link", "add", "r1", "type", "veth", "peer", "name", "o0"});
  // Neither end of this pair stays in the test's namespace. Moving an interface takes it down and
  // drops its addresses, so addresses and link state are set only after the move.
  netns::run({"ip", "link", "set", "r1", "netns", std::to_string(router.pid())});
  netns::run({"ip", "link", "set", "o0", "netns", std::to_string(outside.pid())});
  router.run({"ip", "addr", "add", "198.51.100.1/24", "dev", "r1"});
  router.run({"ip", "link", "set", "r1", "up"});
  outside.run({"ip", "addr", "add", "198.51.100.2/24", "dev", "o0"});
  outside.run({"ip", "link", "set", "o0", "up"});
  router.run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  router.run({"nft", "add table ip nat; add chain ip nat post { type nat hook postrouting "
                     "priority 100; }; add rule ip nat post oifname r1 masquerade"});
  // IPv6 is routed, not translated: coturn sees the desktop's own global address.
  netns::run({"ip", "addr", "add", "2001:db8:77::2/64", "dev", "d0", "nodad"});
  netns::run({"ip", "-6", "route", "add", "default", "via", "2001:db8:77::1"});
  router.run({"ip", "addr", "add", "2001:db8:77::1/64", "dev", "r0", "nodad"});
  router.run({"ip", "addr", "add", "2001:db8:78::1/64", "dev", "r1", "nodad"});
  router.run({"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"});
  outside.run({"ip", "addr", "add", "2001:db8:78::2/64", "dev", "o0", "nodad"});
  outside.run({"ip", "-6", "route", "add", "2001:db8:77::/64", "via", "2001:db8:78::1"});
  auto coturn = netns::spawn(
      outside.inside({"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                      "--listening-ip", "198.51.100.2", "--listening-ip", "2001:db8:78::2",
                      "--listening-port", "3478", "--pidfile",
                      (dir.path() / "turnserver.pid").string(), "--log-file", "stdout",
                      "--simple-log"}),
      (dir.path() / "turnserver.log").string());

  // Ready once both its listeners answer a request of the test's own: coturn opens them one
  // after another, and the IPv6 path also waits on the router's neighbour discovery.
  TransactionId probe_id{};
  auto request = binding_request(probe_id);
  // Binds to the given local address, builds the server address for the family that the colon
  // reveals, and repeats the request until something comes back or 30 seconds pass.
  auto answers = [&](const char* from, const char* to) {
    UdpPeer probe(from);
    sockaddr_storage server{};
    if (std::string_view(to).find(':') != std::string_view::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&server);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(3478);
      ::inet_pton(AF_INET6, to, &in6->sin6_addr);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&server);
      in->sin_family = AF_INET;
      in->sin_port = htons(3478);
      ::inet_pton(AF_INET, to, &in->sin_addr);
    }
    return testing::eventually(
        [&] {
          // Sent again on every attempt, because a datagram that arrives before the listener is
          // open is lost and waiting longer would not bring it back.
          probe.send_to({reinterpret_cast<const char*>(request.data()), request.size()}, server);
          return probe.receive(200ms).has_value();
        },
        30s);
  };
  bool ready = answers("10.77.0.2", "198.51.100.2") && answers("2001:db8:77::2", "2001:db8:78::2");
  ASSERT_TRUE(ready) << testing::read_file(dir.path() / "turnserver.log");

  auto& socket = endpoint("::");
  std::uint16_t port = socket.local_addr().port;
  auto collector = new_collector(config(socket, {"198.51.100.2:3478", "[2001:db8:78::2]:3478"}));
  auto stun_of = [&] {
    std::vector<Candidate> found;
    for (const auto& candidate : collector->snapshot().candidates) {
      if (candidate.type == "stun") found.push_back(candidate);
    }
    return found;
  };
  ASSERT_TRUE(testing::eventually([&] { return !stun_of().empty(); }, 30s))
      << ::testing::PrintToString(lines.matching("STUN"));
  auto found = stun_of();
  // Two servers are asked but only one stun candidate remains: the IPv6 answer equals an address
  // already listed and is dropped as a duplicate.
  ASSERT_EQ(found.size(), 1u);
  auto reflexive = transport::parse_address(found[0].address);
  ASSERT_TRUE(reflexive);
  // Only the address is compared, since masquerading may give the flow a different port from the
  // one the socket is bound to.
  EXPECT_EQ(reflexive->ip.to_string(), "198.51.100.1") << "the router's WAN address";
  EXPECT_EQ(found[0].source, "198.51.100.2:3478");
  EXPECT_EQ(collector->snapshot().candidates.front().address, with_port("10.77.0.2", port));
  // Over IPv6 coturn reports the interface's own address, which the ipv6 candidate already holds.
  EXPECT_EQ(collector->snapshot().candidates[1].address, with_port("2001:db8:77::2", port));
  // A failed IPv6 query would also leave a single stun candidate. The absence of that server's log
  // line is what tells a dropped duplicate from a query that got no answer.
  EXPECT_TRUE(lines.matching("candidates: STUN [2001:db8:78::2]:3478").empty())
      << ::testing::PrintToString(lines.matching("STUN"));

  NetStatus status;
  fill_direct_from_snapshot(status, collector->snapshot(), true, std::chrono::system_clock::now());
  // The status uses its own words: a candidate of type stun appears there with the kind reflexive.
  EXPECT_EQ(status.direct.stun_state, "ok");
  EXPECT_EQ(status.direct.stun_addr, found[0].address);
  EXPECT_EQ(status.direct.candidates.back().kind, "reflexive");
  close(*collector);
}

// Drives the client without a collector, against an IPv4 literal, an IPv6 literal and a host name,
// each with a socket of its own so that requests can be counted per target.
TEST_F(Reach, a_silent_server_gets_exactly_three_requests_per_target_and_one_log_line_each) {
  UdpPeer v4("127.0.0.1");
  UdpPeer v6("::1");
  UdpPeer named("127.0.0.1");
  std::vector<std::string> servers{"127.0.0.1:" + std::to_string(v4.port()),
                                   "[::1]:" + std::to_string(v6.port()),
                                   "localhost:" + std::to_string(named.port())};
  auto& socket = endpoint("::");
  StunClient client(pool->executor(), socket, servers, {0ns, true, lines.function()});
  // The client does not read the socket itself; the endpoint passes packets to it through this
  // handler, which must be in place before the query. It captures the client by reference and is
  // therefore removed before the client is destroyed.
  socket.handle_packets([&](auto bytes, const auto& from) { client.handle(bytes, from); });
  auto found = async::run_and_wait(pool->executor(), client.query());
  EXPECT_TRUE(found.empty());
  socket.handle_packets({});

  for (auto* peer : {&v4, &v6, &named}) {
    // The requests have been waiting in the socket's buffer since the query, so a short drain is
    // enough to collect them all.
    auto got = peer->drain(100ms);
    ASSERT_EQ(got.size(), 3u) << "requests at 0, 0.5 and 1.5 s of the 2 s budget";
    for (const auto& datagram : got) {
      ASSERT_EQ(datagram.bytes, got[0].bytes) << "retransmissions repeat the transaction";
      ASSERT_EQ(datagram.bytes.size(), binding_request_size);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.bytes.data());
      // The STUN FINGERPRINT covers what comes before its own attribute. The attribute header
      // takes bytes 32 to 35 and the value bytes 36 to 39, so the CRC-32 runs over the first 32
      // bytes and is then XORed with the constant from the STUN standard.
      std::uint32_t fingerprint = static_cast<std::uint32_t>(::crc32(0L, bytes, 32)) ^ 0x5354554E;
      // The value is in network byte order. Widening each byte to 32 unsigned bits before the
      // shift keeps a high first byte from overflowing a signed int.
      std::uint32_t sent = (std::uint32_t{bytes[36]} << 24) | (std::uint32_t{bytes[37]} << 16) |
                           (std::uint32_t{bytes[38]} << 8) | bytes[39];
      EXPECT_EQ(sent, fingerprint);
    }
  }
  for (const auto& server : servers) {
    // The trailing " (" ends the server name, so a port such as 4000 does not also match the line
    // of a server on 40001.
    EXPECT_EQ(lines.matching("candidates: STUN " + server + " (").size(), 1u) << server;
  }
  EXPECT_EQ(lines.matching("deadline passed").size(), 3u);
}

// Each case scripts what the server replies and from which socket, then runs a new client on the
// shared endpoint and compares what the query returns.
TEST_F(Reach, only_a_public_answer_from_the_asked_address_becomes_a_candidate) {
  struct Case {
    const char* name;
    // What the responder sends for the request number `n` (from 1): answer bytes and whether
    // they leave from the impostor's socket.
    std::function<std::optional<std::pair<std::string, bool>>(const std::string& id, int n)> reply;
    Listed expected;
  };
  std::vector<Case> cases{
      {"an impostor answers first, the asked server on the retransmission",
       [](const std::string& id, int n) -> std::optional<std::pair<std::string, bool>> {
         // The impostor's answer carries the correct transaction id and a public address, so its
         // source address is the only ground for rejecting it. The query must also stay open
         // afterwards, or the genuine reply to the retransmission would never be accepted.
         if (n == 1) return std::pair{success(id, xor_mapped(id, "203.0.113.66", 1)), true};
         return std::pair{success(id, xor_mapped(id, "198.51.100.9", 4000)), false};
       },
       {{"stun", "198.51.100.9:4000"}}},
      {"a private reflexive address",
       [](const std::string& id, int) -> std::optional<std::pair<std::string, bool>> {
         return std::pair{success(id, xor_mapped(id, "10.1.2.3", 5000)), false};
       },
       {}},
      {"MAPPED-ADDRESS alone",
       [](const std::string& id, int) -> std::optional<std::pair<std::string, bool>> {
         return std::pair{success(id, attribute(0x0001, ipv4_value("198.51.100.10", 4001, nullptr))),
                          false};
       },
       {{"stun", "198.51.100.10:4001"}}},
      {"XOR-MAPPED-ADDRESS under its old number wins over MAPPED-ADDRESS",
       [](const std::string& id, int) -> std::optional<std::pair<std::string, bool>> {
         // The plain address is put first, so a client that simply took the first address
         // attribute would report port 4001 and not 4002.
         return std::pair{
             success(id, attribute(0x0001, ipv4_value("198.51.100.10", 4001, nullptr)) +
                             attribute(0x8020, ipv4_value("198.51.100.11", 4002, &id))),
             false};
       },
       {{"stun", "198.51.100.11:4002"}}},
  };
  auto& socket = endpoint("::");
  for (const auto& test : cases) {
    UdpPeer server("127.0.0.1");
    UdpPeer impostor("127.0.0.1");
    std::atomic<bool> stop = false;
    std::thread answering([&] {
      // The number grows only when a datagram has arrived, not on a timeout, so n is the count of
      // requests received in this case.
      for (int n = 1; !stop;) {
        auto got = server.receive(50ms);
        if (!got) continue;
        if (auto reply = test.reply(transaction_of(got->bytes), n++)) {
          (reply->second ? impostor : server).send_to(reply->first, got->from);
        }
      }
    });
    std::string name = "127.0.0.1:" + std::to_string(server.port());
    StunClient client(pool->executor(), socket, {name}, {0ns, true, lines.function()});
    socket.handle_packets([&](auto bytes, const auto& from) { client.handle(bytes, from); });
    auto found = async::run_and_wait(pool->executor(), client.query());
    // The handler is detached before the client it refers to leaves scope, and the thread is
    // joined before its two sockets do.
    socket.handle_packets({});
    stop = true;
    answering.join();
    Listed got;
    for (const auto& candidate : found) {
      got.emplace_back(candidate.type, candidate.address);
      EXPECT_EQ(candidate.source, name);
    }
    EXPECT_EQ(got, test.expected) << test.name;
  }
}

// Serves nobody: the network test below looks only at its candidates.
class IdleEdge : public Edge {
 public:
  boost::asio::awaitable<void> serve(transport::Listener& listener) override {
    // Kept so that close() can reach the listener; the loop below has no exit of its own and ends
    // only when accept throws or the coroutine is destroyed.
    listener_ = &listener;
    for (;;) (co_await listener.accept())->close();
  }
  boost::asio::awaitable<void> close(Deadline) override {
    // The pointer is null when serve() never ran, and then there is nothing to close.
    if (listener_ != nullptr) co_await listener_->close();
  }
  void set_desktop_name(const std::string&) override {}
  void set_require_approval(bool) override {}
  boost::asio::awaitable<RevokedConnections> revoke(const std::string&) override {
    co_return RevokedConnections{};
  }

 private:
  transport::Listener* listener_ = nullptr;
};

// Starts the whole network with replaced parts and follows the same candidates through the status,
// the QR choice and the diagnostics report.
TEST_F(Reach, the_started_network_shows_lan_and_reflexive_candidates_and_puts_them_in_the_qr) {
  netns::Holder far;
  netns::veth("la", far, "pla");
  netns::run({"ip", "addr", "add", "10.77.0.2/24", "dev", "la"});
  netns::run({"ip", "route", "add", "default", "via", "10.77.0.1"});
  Responder stun("198.51.100.40", 4740);

  testing::TempDir dir;
  Logger logger{[](std::string_view) {}};
  auto paths = prepare(dir.path().native());
  StartConfig config;
  config.executor = pool->executor();
  config.paths = paths;
  config.logger = &logger;
  config.identity = {keys->id(), "pc", {keys->public_key().begin(), keys->public_key().end()},
                     keys->public_key_text(), keys->fingerprint(), "", keys};
  config.desktop = {keys->id(), "pc", keys->public_key_text()};
  config.devices =
      pairing::Registry::open({keys->id(), "pc", std::chrono::system_clock::now()}, paths);
  config.sessions = std::make_shared<pairing::Sessions>();
  config.tor_enabled = false;
  config.stun_servers = {stun.server()};
  config.seams.load_onion_key = [](const std::filesystem::path&) { return std::string(56, 'a'); };
  config.seams.new_edge = [](EdgeConfig) { return std::make_unique<IdleEdge>(); };
  // The factory throws, so this also checks that the network starts without a port mapper; the
  // diagnosis below then reports the mapper as false.
  config.seams.new_port_mapper = [](boost::asio::any_io_executor, std::uint16_t,
                                    LogFunction) -> std::unique_ptr<PortMapper> {
    throw std::runtime_error("no gateway in this test");
  };
  auto network = Network::start(std::move(config));

  auto first = network->wait_candidates(Cancellation{}, 10s);
  // The network binds its own socket, so the port for the expected addresses is read from its
  // status.
  std::uint16_t port = static_cast<std::uint16_t>(network->status().direct.port);
  ASSERT_FALSE(first.candidates.empty());
  EXPECT_EQ(first.candidates.front().address, with_port("10.77.0.2", port));
  // The first candidates can be out before STUN has answered, so this state is polled.
  ASSERT_TRUE(testing::eventually([&] { return network->status().direct.stun_state == "ok"; }))
      << ::testing::PrintToString(lines.matching(""));
  auto status = network->status();
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& candidate : status.direct.candidates) shown.emplace_back(candidate.kind, candidate.addr);
  EXPECT_EQ(shown, (Listed{{"lan", with_port("10.77.0.2", port)},
                           {"reflexive", "198.51.100.40:4740"}}));
  EXPECT_EQ(status.direct.stun_addr, "198.51.100.40:4740");
  auto qr = for_qr(network->wait_candidates(Cancellation{}, 1s));
  // One lan and one stun candidate exist, and each is taken in the first round, lan first. That
  // puts the reflexive address at index 1.
  ASSERT_EQ(qr.size(), 2u);
  EXPECT_EQ(qr[1].t, "stun");

  // diagnostics.run without a port mapper: a fresh pass, then the checks read from the status.
  int asked = stun.requests();
  auto diagnosis = network->diagnose(3s);
  EXPECT_FALSE(diagnosis.mapper);
  // No mapping is held that could suppress STUN, so the fresh pass has to send at least one more
  // request.
  EXPECT_GT(stun.requests(), asked);
  auto report = build_diagnostics("mapeamento desativado", network->status());
  std::map<std::string, std::pair<bool, std::string>> checks;
  // Indexed by id so that the order of the checks in the report does not matter; a check without a
  // detail counts as having an empty one.
  for (const auto& check : report["checks"]) {
    checks[check["id"]] = {check["ok"].get<bool>(), check.value("detail", "")};
  }
  EXPECT_EQ(checks["stun"], std::pair(true, std::string("198.51.100.40:4740")));
  EXPECT_EQ(checks["lan_candidates"], std::pair(true, std::string("1 endereços locais")));
  // The reason passed to build_diagnostics comes back as the detail of the failed mapping check.
  EXPECT_EQ(checks["port_mapping"], std::pair(false, std::string("mapeamento desativado")));
  network->close();
}

TEST_F(Reach, a_stun_answer_to_a_query_that_overlapped_a_network_change_is_dropped) {
  // The first transaction is answered at once, the second only once the test lets it, the rest
  // never.
  UdpPeer server("127.0.0.1");
  std::mutex mutex;
  std::vector<std::string> ids;
  std::optional<testing::Received> held;
  std::atomic<bool> release = false;
  std::atomic<bool> stop = false;
  std::thread answering([&] {
    bool sent_held = false;
    while (!stop) {
      // Only this thread writes held, so it can read it here without the lock; the test thread
      // reads it under the mutex.
      if (release && held && !sent_held) {
        std::string id = transaction_of(held->bytes);
        server.send_to(success(id, xor_mapped(id, "198.51.100.52", 2)), held->from);
        sent_held = true;
      }
      // The short timeout makes the loop come back to check release and stop even when no datagram
      // arrives.
      auto got = server.receive(20ms);
      if (!got) continue;
      std::string id = transaction_of(got->bytes);
      std::lock_guard lock(mutex);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      // Every copy of the first request is answered. Only the first copy of the second transaction
      // is kept, and later transactions get nothing, so a pass started by the network change
      // cannot fill in an address and blur the final check.
      if (id == ids[0]) {
        server.send_to(success(id, xor_mapped(id, "198.51.100.51", 1)), got->from);
      } else if (ids.size() >= 2 && id == ids[1] && !held) {
        held = got;
      }
    }
  });
  auto& socket = endpoint("127.0.0.1");
  std::string name = "127.0.0.1:" + std::to_string(server.port());
  auto collector = new_collector(config(socket, {name}));
  auto stun_address = [&] {
    for (const auto& candidate : collector->snapshot().candidates) {
      if (candidate.type == "stun") return candidate.address;
    }
    return std::string();
  };
  // Waiting for the first answer ensures the initial pass is past its query, so the second
  // transaction belongs to the pass started next.
  ASSERT_TRUE(testing::eventually([&] { return stun_address() == "198.51.100.51:1"; }));

  // Runs the pass on the pool and returns at once, leaving the test thread free to change the
  // network while the query is open.
  auto pass = boost::asio::co_spawn(pool->executor(), collector->collect(), boost::asio::use_future);
  // Once the server holds the request, the query is known to be in flight, so the change below
  // really overlaps it.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return held.has_value();
  }));
  collector->network_changed();
  EXPECT_TRUE(testing::eventually([&] { return stun_address().empty(); }))
      << "a network change forgets the reflexive address";
  release = true;
  // Waits for the pass to end, so the check after it is not merely early; an exception from the
  // pass would be rethrown here.
  pass.get();
  EXPECT_EQ(stun_address(), "") << "the answer to the overlapping query does not land";
  stop = true;
  answering.join();
  close(*collector);
}

TEST(StunServers, host_and_decimal_port_pass_everything_else_fails_with_its_reason) {
  struct Case {
    const char* server;
    const char* error;  // nullptr: accepted
  };
  // Two kinds of refusal appear. Text that cannot be split into host and port gets the splitting
  // error; text that splits but has an empty host, a non-numeric port or one outside 1 to 65535
  // gets "must be host:port". Thus 0 and 65536 fail, while +3478 passes with its sign.
  std::vector<Case> cases{
      {"stun.example.org:3478", nullptr},
      {"[2001:db8::1]:3478", nullptr},
      {"198.51.100.2:+3478", nullptr},
      {"stun.example.org", "STUN server \"stun.example.org\": missing port in address"},
      {"2001:db8::1:3478", "STUN server \"2001:db8::1:3478\": too many colons in address"},
      {":3478", "STUN server \":3478\" must be host:port"},
      {"stun.example.org:0", "STUN server \"stun.example.org:0\" must be host:port"},
      {"stun.example.org:65536", "STUN server \"stun.example.org:65536\" must be host:port"},
      {"stun.example.org:stun", "STUN server \"stun.example.org:stun\" must be host:port"},
  };
  for (const auto& test : cases) {
    if (test.error == nullptr) {
      EXPECT_NO_THROW(check_stun_server(test.server)) << test.server;
      continue;
    }
    try {
      check_stun_server(test.server);
      // Reached only if nothing was thrown, which would otherwise let a wrongly accepted server
      // pass unnoticed.
      ADD_FAILURE() << test.server << " passed";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), test.error);
    }
  }
}

TEST_F(Reach, collector_lifecycle_first_publication_creation_errors_and_close) {
  CollectorConfig missing = config(endpoint("127.0.0.1"));
  missing.socket = nullptr;
  // The inner catch checks the message and rethrows, so the outer macro can still check the type.
  EXPECT_THROW(
      {
        try {
          new_collector(missing);
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "candidates: socket is required");
          throw;
        }
      },
      std::invalid_argument);
  auto& socket = endpoint("127.0.0.1");
  // Server strings are checked when the collector is created, not when the first query runs.
  EXPECT_THROW(new_collector(config(socket, {"no-port"})), std::invalid_argument);

  auto collector = new_collector(config(socket));
  // Every collector made from config() raises the same counter, so seeing 1 here also relies on
  // the two refused creations having told nothing.
  ASSERT_TRUE(testing::eventually([&] { return changes == 1; }))
      << "the first publication is told even with an empty list";
  auto first = collector->snapshot();
  EXPECT_TRUE(first.candidates.empty()) << "a loopback-bound socket has no interface candidate";
  EXPECT_NE(first.collected_at.time_since_epoch().count(), 0);
  EXPECT_EQ(first.port, socket.local_addr().port);

  close(*collector);
  // Closing a second time has to return normally, as the first did.
  close(*collector);
  try {
    // A pass asked for after close must fail with the transport's closed error and must leave the
    // published snapshot untouched, as the last check confirms.
    async::run_and_wait(pool->executor(), collector->collect());
    ADD_FAILURE() << "collect after close";
  } catch (const transport::Error& error) {
    EXPECT_STREQ(error.what(), "transport closed");
  }
  EXPECT_EQ(collector->snapshot().collected_at, first.collected_at)
      << "the last published state stays readable";
}

TEST(ForQr, takes_one_of_each_type_in_turn_up_to_six) {
  // The number runs on across types, so an address is its type followed by its place in the list:
  // after lan1 to lan4 the only ipv6 entry is "ipv65", that is ipv6 and 5.
  auto snapshot_of = [](const std::vector<std::pair<const char*, int>>& counts) {
    CandidateSnapshot snapshot;
    int n = 0;
    for (const auto& [type, count] : counts) {
      for (int i = 0; i < count; ++i) {
        snapshot.candidates.push_back({type, std::string(type) + std::to_string(++n), ""});
      }
    }
    return snapshot;
  };
  auto addresses = [](const std::vector<pairing::Candidate>& list) {
    std::vector<std::string> out;
    for (const auto& candidate : list) out.push_back(candidate.a);
    return out;
  };
  // The first round takes lan1, ipv65, mapped6 and stun7. Only lan has entries left, so lan2 and
  // lan3 fill the list to six and lan4 is dropped.
  EXPECT_EQ(addresses(for_qr(snapshot_of({{"lan", 4}, {"ipv6", 1}, {"mapped", 1}, {"stun", 1}}))),
            (std::vector<std::string>{"lan1", "ipv65", "mapped6", "stun7", "lan2", "lan3"}));
  EXPECT_EQ(addresses(for_qr(snapshot_of({{"lan", 9}}))),
            (std::vector<std::string>{"lan1", "lan2", "lan3", "lan4", "lan5", "lan6"}));
  EXPECT_TRUE(for_qr(snapshot_of({})).empty());
  EXPECT_TRUE(for_qr(snapshot_of({{"relay", 2}})).empty()) << "unknown types are never chosen";
}

TEST(BuildCandidates, the_first_of_equal_addresses_wins_and_refused_ones_hide_nothing) {
  PortMapping mapping{"pmp", "198.51.100.20:4740", std::chrono::system_clock::now() + 1h};
  std::vector<Candidate> reflexive{{"stun", "198.51.100.20:4740", "a:3478"},
                                   {"stun", "198.51.100.21:4740", "a:3478"},
                                   {"stun", "198.51.100.21:4740", "b:3478"},
                                   {"stun", "10.0.0.9:4740", "c:3478"},
                                   {"lan", "10.0.0.9:4740", ""}};
  auto list = build_candidates(4740, {}, mapping, reflexive);
  Listed got;
  std::vector<std::string> sources;
  for (const auto& candidate : list) {
    got.emplace_back(candidate.type, candidate.address);
    sources.push_back(candidate.source);
  }
  EXPECT_EQ(got, (Listed{{"mapped", "198.51.100.20:4740"},
                         {"stun", "198.51.100.21:4740"},
                         {"lan", "10.0.0.9:4740"}}));
  EXPECT_EQ(sources, (std::vector<std::string>{"pmp", "a:3478", ""}));
}

}  // namespace
}  // namespace quenda::tunnel::candidates
