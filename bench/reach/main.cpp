// bench/reach: how a phone reaches the desktop by each kind of candidate, in the network
// namespaces of the port-mapping tests (desktop — router with Debian's miniupnpd and an
// nftables masquerade — outside). The desktop's real QUIC endpoint, candidates collector and
// port mapper run in this process; the phone simulator dials from the router's LAN side (lan),
// from outside over routed IPv6 (ipv6), from outside to the mapped address through miniupnpd's
// forward (mapped), and from outside to the STUN-reflexive address of a desktop behind the
// masquerade alone, after the desktop punched towards it (stun). The rendezvous channel that
// carries a phone's punch request is not part of this build, so the punch is asked of the
// endpoint directly, as the rendezvous connection would. A setup is the time from the dial (the
// punch request, for stun) to the first byte of a 'D' stream back from the desktop; each kind
// prints its median and p95 and its ratio to lan. Before that, one collection pass: when the
// interface and mapped candidates were published against when STUN ended.
//
//   reach [--setups N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "../common/options.h"
#include "async/pool.h"
#include "pairing/registry.h"
#include "phone/phone.h"
#include "support.h"
#include "transport/candidates/collector.h"
#include "transport/candidates/gateway_topology.h"
#include "transport/candidates/portmap/mapper.h"
#include "transport/candidates/stun_answer.h"
#include "transport/direct/desktop.h"
#include "transport/direct/endpoint.h"

namespace {

using namespace quenda::tunnel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace net = testing::gateway_net;
using testing::GatewayTopology;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration took) { return std::chrono::duration<double, std::milli>(took).count(); }

sockaddr_storage address_of(const transport::Address& address) {
  sockaddr_storage out{};
  transport::to_sockaddr(address, address.ip.is_v6() ? AF_INET6 : AF_INET, out);
  return out;
}

// Answers Binding Requests in the outside namespace with the address they came from.
class Stun {
 public:
  explicit Stun(const testing::netns::Holder& outside) {
    GatewayTopology::inside(outside, [this] {
      socket_ = testing::bound_udp(net::outside);
    });
    port_ = testing::port_of(socket_.get());
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        char buffer[512];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        auto got = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                              reinterpret_cast<sockaddr*>(&from), &size);
        if (got != 40) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        auto id = quenda::tunnel::candidates::transaction_of(std::string(buffer, 40));
        auto answer = quenda::tunnel::candidates::success(
            id, quenda::tunnel::candidates::xor_mapped(id, text, ntohs(from.sin_port)));
        ::sendto(socket_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 size);
      }
    });
  }
  ~Stun() {
    stop_ = true;
    thread_.join();
  }
  std::string server() const { return std::string(net::outside) + ":" + std::to_string(port_); }

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct Latency {
  double median = 0;
  double p95 = 0;
};

Latency latency(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 95 / 100)]};
}

class ReachBench {
 public:
  ReachBench() {
    registry_ = pairing::Registry::open({identity_->id(), "pc", std::chrono::system_clock::now()},
                                        state_paths(dir_.path().native()));
    key_ = testing::phone::PhoneKey::ed25519();
    registry_->pair({"Phone", "Pixel 8", "android", "quenda 2.1", key_->key_text, "direct", ""});
    UniqueFd socket = testing::bound_udp("::");
    port_ = testing::port_of(socket.get());
    endpoint_ = transport::direct::Endpoint::create(pool_.executor(), std::move(socket), identity_);
    listener_ = endpoint_->listen(registry_, nullptr);
    asio::co_spawn(pool_.executor(), serve(listener_), asio::detached);
  }
  ~ReachBench() {
    async::run_and_wait(pool_.executor(), endpoint_->close());
    pool_.stop();
  }

  // One collection pass with STUN and the port mapper: milliseconds from the start until each
  // kind was first published.
  std::map<std::string, double> publication(const std::string& stun_server) {
    auto started = Clock::now();
    portmap::MapperOptions options;
    options.executor = pool_.executor();
    options.port = port_;
    auto mapper = portmap::new_port_mapper(options);
    CollectorConfig config;
    config.executor = pool_.executor();
    config.socket = endpoint_.get();
    config.port = port_;
    config.stun_servers = {stun_server};
    config.mapper = mapper.get();
    // The collector outlives this call: what it tells goes to members.
    config.on_change = [this, started](const CandidateSnapshot& snapshot) {
      std::lock_guard lock(timeline_mutex_);
      for (const auto& candidate : snapshot.candidates) {
        first_published_.emplace(candidate.type, ms(Clock::now() - started));
      }
    };
    auto collector = candidates::new_collector(std::move(config));
    testing::eventually([&] {
      std::lock_guard lock(timeline_mutex_);
      return first_published_.contains("mapped") && first_published_.contains("stun");
    }, 20s);
    for (const auto& candidate : collector->snapshot().candidates) {
      if (candidate.type == "mapped") mapped_ = *transport::parse_address(candidate.address);
      if (candidate.type == "stun") reflexive_ = *transport::parse_address(candidate.address);
    }
    held_collector_ = std::move(collector);
    held_mapper_ = std::move(mapper);
    std::lock_guard lock(timeline_mutex_);
    return first_published_;
  }

  // Releases the mapping: the desktop is then behind the masquerade alone.
  void unmap() {
    if (held_collector_) async::run_and_wait(pool_.executor(), held_collector_->close());
    held_collector_.reset();
    held_mapper_.reset();
  }

  std::optional<transport::Address> mapped() const { return mapped_; }
  std::uint16_t port() const { return port_; }

  // `setups` dials from `where` to `to`; with `punch`, the desktop first punches towards the
  // phone's own address and port.
  std::vector<double> setups(const testing::netns::Holder& where, const transport::Address& to,
                             std::size_t count, std::optional<transport::Address> punch_from = {}) {
    std::vector<double> samples;
    for (std::size_t i = 0; i < count; ++i) {
      testing::phone::Options options;
      options.key = key_;
      options.idle_timeout = 5s;
      std::uint16_t phone_port = static_cast<std::uint16_t>(41000 + (next_port_++ % 2000));
      options.local_port = punch_from ? phone_port : 0;
      auto started = Clock::now();
      if (punch_from) {
        transport::Address phone{punch_from->ip, phone_port};
        async::run_and_wait(pool_.executor(), endpoint_->punch({phone}));
      }
      std::unique_ptr<testing::phone::Phone> phone;
      GatewayTopology::inside(where, [&] {
        phone = testing::phone::Phone::connect(address_of(to), options, 5s);
      });
      if (!phone->handshake_completed()) throw std::runtime_error("no handshake to " + to.text());
      auto stream = phone->open_stream('D');
      phone->send(stream, "?");
      if (phone->read(stream, 1, 5s).size() != 1) throw std::runtime_error("no first byte");
      samples.push_back(ms(Clock::now() - started));
      phone->close();
    }
    return samples;
  }

 private:
  // Every session's streams answer their first byte with one of their own. The sessions are
  // kept until the bench ends: the listener still works on a session after its connection ended.
  asio::awaitable<void> serve(std::shared_ptr<transport::Listener> listener) {
    for (;;) {
      std::shared_ptr<transport::Session> session;
      try {
        session = co_await listener->accept();
      } catch (const std::exception&) {
        co_return;
      }
      {
        std::lock_guard lock(sessions_mutex_);
        sessions_.push_back(session);
      }
      asio::co_spawn(co_await asio::this_coro::executor, answer(session), asio::detached);
    }
  }

  static asio::awaitable<void> answer(std::shared_ptr<transport::Session> session) {
    try {
      for (;;) {
        auto stream = co_await session->accept_stream();
        char byte = 0;  // the kind byte 'D' is the transport's own
        co_await asio::async_read(*stream, asio::buffer(&byte, 1), asio::use_awaitable);
        co_await asio::async_write(*stream, asio::buffer(&byte, 1), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // the phone went away
    }
  }

  testing::TempDir dir_;
  async::Pool pool_{async::Pool::default_threads()};
  std::shared_ptr<const identity::Identity> identity_ =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<pairing::Registry> registry_;
  std::shared_ptr<testing::phone::PhoneKey> key_;
  std::uint16_t port_ = 0;
  std::shared_ptr<transport::direct::Endpoint> endpoint_;
  std::shared_ptr<transport::Listener> listener_;
  std::mutex sessions_mutex_;
  std::vector<std::shared_ptr<transport::Session>> sessions_;
  std::mutex timeline_mutex_;
  std::map<std::string, double> first_published_;  // milliseconds from the collector's start
  std::unique_ptr<PortMapper> held_mapper_;
  std::unique_ptr<CandidateCollector> held_collector_;
  std::optional<transport::Address> mapped_;
  std::optional<transport::Address> reflexive_;
  std::size_t next_port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t setups = 50;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string flag = argv[i];
      if (flag == "--setups" && i + 1 < argc) {
        setups = bench::positive(flag, argv[++i]);
      } else {
        throw std::invalid_argument("unknown option " + flag);
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "reach: " << error.what() << "\n";
    return 2;
  }
  GatewayTopology topology;
  std::string missing = topology.build();
  if (!missing.empty()) {
    std::cout << "bench/reach: skipped, needs " << missing << "\n";
    return 0;
  }
  try {
    topology.start_miniupnpd({true, true, false});
    Stun stun(topology.outside());
    ReachBench bench;
    std::cout << "bench/reach: the desktop's QUIC endpoint, collector and port mapper against the "
                 "phone simulator in network namespaces (the machine is shared with other work)\n";
    std::fflush(stdout);
    auto published = bench.publication(stun.server());
    std::printf("  one pass: lan published at %.1f ms, mapped at %.1f ms, STUN ended (stun "
                "published) at %.1f ms; goal: lan and mapped before STUN, the pass within 2 s\n",
                published["lan"], published["mapped"], published["stun"]);

    auto mapped = bench.mapped();
    if (!mapped) throw std::runtime_error("miniupnpd mapped nothing");
    std::uint16_t port = bench.port();
    std::map<std::string, Latency> figures;
    figures["lan"] = latency(
        bench.setups(topology.router(), {boost::asio::ip::make_address(net::desktop), port}, setups));
    figures["ipv6"] = latency(bench.setups(
        topology.outside(), {boost::asio::ip::make_address(net::desktop_v6), port}, setups));
    figures["mapped"] = latency(bench.setups(topology.outside(), *mapped, setups));
    bench.unmap();
    topology.stop_miniupnpd();
    topology.masquerade(false);
    // Behind the masquerade alone, which keeps the desktop's port: the reflexive address.
    transport::Address reflexive{boost::asio::ip::make_address(net::wan), port};
    std::string stun_failure;
    try {
      figures["stun"] = latency(bench.setups(
          topology.outside(), reflexive, setups,
          transport::Address{boost::asio::ip::make_address(net::outside), 0}));
    } catch (const std::exception& error) {
      stun_failure = error.what();
    }
    std::printf("  setup, dial to the first byte of a 'D' stream, %zu each:\n", setups);
    double lan = figures["lan"].median;
    for (const char* kind : {"lan", "ipv6", "mapped", "stun"}) {
      if (!figures.contains(kind)) {
        std::printf("    %-7s not measured: %s\n", kind, stun_failure.c_str());
        continue;
      }
      const auto& figure = figures[kind];
      std::printf("    %-7s median %7.2f ms  p95 %7.2f ms  ratio to lan %.2f\n", kind, figure.median,
                  figure.p95, lan > 0 ? figure.median / lan : 0);
    }
  } catch (const std::exception& error) {
    std::cerr << "bench/reach: " << error.what() << "\n" << topology.miniupnpd_log();
    return 1;
  }
  return 0;
}
