// bench/reach: how a phone reaches the desktop by each kind of candidate, in the network
// namespaces of the port-mapping tests (desktop — router with Debian's miniupnpd and an
// nftables masquerade — outside). The desktop's real QUIC endpoint, candidates collector, port
// mapper and rendezvous connections run in this process; the phone simulator dials from the
// router's LAN side (lan), from outside over routed IPv6 (ipv6), from outside to the mapped
// address through miniupnpd's forward (mapped), and from outside to the STUN-reflexive address
// of a desktop behind the masquerade alone (stun): there the simulator first asks for the punch
// on a rendezvous channel it holds over a LAN-side session, answers the desktop's probe when it
// arrives and then dials the reflexive address the collector published. A setup is the time
// from the dial (the punch request, for stun) to the first byte of a 'D' stream back from the
// desktop; each kind prints its median and p95 and its ratio to lan.
//
// Before that, collection passes with STUN and the port mapper: when the collector published
// its interface and mapped candidates against when the STUN answer came, taken at the
// collector's own steps (the first listing of the addresses, the mapper's event, the packet
// handler) rather than at the owner's change callback, which folds publications that come close
// together into one call.
//
//   reach [--setups N] [--passes N]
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
#include "phone/rendezvous.h"
#include "rendezvous/conn.h"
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
using testing::phone::Json;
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

// When each step of one collection pass first happened, in milliseconds from the pass's start.
class Timeline {
 public:
  void mark(const std::string& step) {
    std::lock_guard lock(mutex_);
    steps_.emplace(step, ms(Clock::now() - start_));
  }
  std::optional<double> at(const std::string& step) const {
    std::lock_guard lock(mutex_);
    auto found = steps_.find(step);
    if (found == steps_.end()) return std::nullopt;
    return found->second;
  }

 private:
  const Clock::time_point start_ = Clock::now();
  mutable std::mutex mutex_;
  std::map<std::string, double> steps_;
};

// The direct socket as the collector sees it, marking when a STUN answer has been handed to the
// STUN client: with one server and one target, its query ends there.
class TimedSocket final : public transport::Socket {
 public:
  TimedSocket(transport::Socket& inner, std::shared_ptr<Timeline> timeline)
      : inner_(inner), timeline_(std::move(timeline)) {}
  void handle_packets(PacketHandler handler) override {
    if (!handler) return inner_.handle_packets({});
    inner_.handle_packets([handler = std::move(handler), timeline = timeline_](
                              std::span<const std::uint8_t> bytes, const transport::Address& from) {
      handler(bytes, from);
      if (bytes.size() >= 20 && bytes[0] == 0x01 && bytes[1] == 0x01) timeline->mark("stun answered");
    });
  }
  transport::Address local_addr() const override { return inner_.local_addr(); }
  std::size_t write_to(std::span<const std::uint8_t> bytes, const transport::Address& to) override {
    return inner_.write_to(bytes, to);
  }

 private:
  transport::Socket& inner_;
  std::shared_ptr<Timeline> timeline_;
};

// The port mapper, marking when the collector has published after the mapper's first mapping:
// the collector refreshes and publishes inside the event callback.
class TimedMapper final : public PortMapper {
 public:
  TimedMapper(std::unique_ptr<PortMapper> inner, std::shared_ptr<Timeline> timeline)
      : inner_(std::move(inner)), timeline_(std::move(timeline)) {}
  asio::awaitable<ProbeResult> probe() override { co_return co_await inner_->probe(); }
  asio::awaitable<void> close() override { co_await inner_->close(); }
  std::optional<PortMapping> mapping() override { return inner_->mapping(); }
  void start(std::uint16_t port, std::function<void(MapperEvent)> on_event) override {
    inner_->start(port, [on_event = std::move(on_event), timeline = timeline_](MapperEvent event) {
      if (on_event) on_event(event);
      if (event == MapperEvent::mapping_changed) timeline->mark("mapped published");
    });
  }

 private:
  std::unique_ptr<PortMapper> inner_;
  std::shared_ptr<Timeline> timeline_;
};

// One pass's figures, in milliseconds from its start (the port mapper, made just before the
// collector).
struct Pass {
  double lan = 0;           // the first publication, before the STUN request left
  double granted = 0;       // the gateway's answer that granted the mapping
  double mapped = 0;        // the publication that carried the mapped candidate
  double stun_ended = 0;    // the STUN answer handed to the STUN client
  double told_lan = 0;      // the owner's change callbacks that first carried each kind
  double told_mapped = 0;
  double told_stun = 0;
};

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
    unmap();
    std::vector<std::shared_ptr<rendezvous::Conn>> channels;
    {
      std::lock_guard lock(sessions_mutex_);
      channels.swap(channels_);
    }
    for (auto& channel : channels) async::run_and_wait(pool_.executor(), channel->close());
    async::run_and_wait(pool_.executor(), endpoint_->close());
    pool_.stop();
  }

  // One collection pass with STUN and a fresh port mapper, until both the mapped and the stun
  // candidate are published. The collector is kept until the next pass or unmap(): its mapping
  // is what the mapped setups dial.
  Pass publication(const std::string& stun_server) {
    unmap();
    auto timeline = std::make_shared<Timeline>();
    portmap::MapperOptions options;
    options.executor = pool_.executor();
    options.port = port_;
    options.log = [timeline](std::string_view line) {
      if (line.find(" maps ") != std::string_view::npos) timeline->mark("granted");
    };
    auto mapper = std::make_unique<TimedMapper>(portmap::new_port_mapper(options), timeline);
    auto socket = std::make_unique<TimedSocket>(*endpoint_, timeline);
    CollectorConfig config;
    config.executor = pool_.executor();
    config.socket = socket.get();
    config.port = port_;
    config.stun_servers = {stun_server};
    config.mapper = mapper.get();
    config.addresses = [timeline] {
      auto listed = candidates::interface_addresses();
      timeline->mark("lan published");  // the rest of a publication takes microseconds
      return listed;
    };
    config.on_change = [timeline](const CandidateSnapshot& snapshot) {
      for (const auto& candidate : snapshot.candidates) timeline->mark("told " + candidate.type);
    };
    auto collector = candidates::new_collector(std::move(config));
    held_socket_ = std::move(socket);
    held_mapper_ = std::move(mapper);
    held_collector_ = std::move(collector);
    if (!testing::eventually([&] {
          return timeline->at("told mapped") && timeline->at("told stun") &&
                 timeline->at("stun answered") && timeline->at("mapped published");
        }, 20s)) {
      throw std::runtime_error("a collection pass published no mapped or no stun candidate");
    }
    for (const auto& candidate : held_collector_->snapshot().candidates) {
      if (candidate.type == "mapped") mapped_ = *transport::parse_address(candidate.address);
    }
    auto step = [&](const char* name) { return timeline->at(name).value_or(0); };
    return {step("lan published"), step("granted"),   step("mapped published"),
            step("stun answered"), step("told lan"), step("told mapped"), step("told stun")};
  }

  // Releases the mapping: the desktop is then behind the masquerade alone.
  void unmap() {
    if (held_collector_) async::run_and_wait(pool_.executor(), held_collector_->close());
    held_collector_.reset();
    held_mapper_.reset();
    held_socket_.reset();
  }

  // The stun candidate that a collector without a port mapper publishes.
  transport::Address reflexive(const std::string& stun_server) {
    CollectorConfig config;
    config.executor = pool_.executor();
    config.socket = endpoint_.get();
    config.port = port_;
    config.stun_servers = {stun_server};
    auto collector = candidates::new_collector(std::move(config));
    std::optional<transport::Address> found;
    testing::eventually([&] {
      for (const auto& candidate : collector->snapshot().candidates) {
        if (candidate.type == "stun") found = transport::parse_address(candidate.address);
      }
      return found.has_value();
    }, 10s);
    async::run_and_wait(pool_.executor(), collector->close());
    if (!found) throw std::runtime_error("STUN reported no reflexive address behind the masquerade");
    return *found;
  }

  std::optional<transport::Address> mapped() const { return mapped_; }
  std::uint16_t port() const { return port_; }

  // `count` setups dialled from `where` to `to`.
  std::vector<double> setups(const testing::netns::Holder& where, const transport::Address& to,
                             std::size_t count) {
    std::vector<double> samples;
    for (std::size_t i = 0; i < count; ++i) {
      auto started = Clock::now();
      first_byte(dial(where, to, 0));
      samples.push_back(ms(Clock::now() - started));
    }
    return samples;
  }

  // `count` setups from outside to `reflexive`, each asked for on a rendezvous channel that a
  // phone holds over a session from the router's LAN side: the phone sends its own address as a
  // candidate list and a punch request naming it, answers the desktop's probe when it comes
  // through the router, and dials from the address the desktop punched towards.
  std::vector<double> punched_setups(GatewayTopology& topology, const transport::Address& reflexive,
                                     std::size_t count) {
    auto control = dial(topology.router(), {asio::ip::make_address(net::desktop), port_}, 0);
    testing::phone::Rendezvous channel(*control, key_->key_text);
    channel.hello();
    if (!channel.expect("hello", 5s)) throw std::runtime_error("the desktop sent no rendezvous hello");
    std::vector<double> samples;
    for (std::size_t i = 0; i < count; ++i) {
      // Below the ephemeral ports of the phones before it: a flow one of them left in the
      // router's connection tracking would take the desktop's probe in as its own reply.
      auto phone_port = static_cast<std::uint16_t>(20000 + (next_port_++ % 2000));
      UniqueFd own;
      GatewayTopology::inside(topology.outside(), [&] { own = testing::bound_udp(net::outside, phone_port); });
      std::string own_address = std::string(net::outside) + ":" + std::to_string(phone_port);
      auto list = channel.send(
          "candidates", {{"ttlMs", 60000}, {"list", Json::array({{{"t", "stun"}, {"a", own_address}}})}});

      auto started = Clock::now();
      channel.send("punch_request", {{"candidates", list}});
      auto ack = channel.expect("punch_ack", 5s);
      if (!ack) throw std::runtime_error("no punch_ack");
      if (!(*ack)["punchAck"]["accepted"].get<bool>()) {
        throw std::runtime_error("punch refused: " + ack->dump());
      }
      auto probed_from = answer_probe(own.get());
      if (probed_from != reflexive) {
        throw std::runtime_error("the desktop's probe came from " + probed_from.text() +
                                 ", not from the reflexive address " + reflexive.text());
      }
      own.reset();  // the phone's QUIC socket takes the port over
      first_byte(dial(topology.outside(), reflexive, phone_port));
      samples.push_back(ms(Clock::now() - started));
    }
    control->close();
    return samples;
  }

 private:
  std::unique_ptr<testing::phone::Phone> dial(const testing::netns::Holder& where,
                                              const transport::Address& to,
                                              std::uint16_t local_port) {
    testing::phone::Options options;
    options.key = key_;
    options.idle_timeout = 5s;
    options.local_port = local_port;
    std::unique_ptr<testing::phone::Phone> phone;
    GatewayTopology::inside(where, [&] {
      phone = testing::phone::Phone::connect(address_of(to), options, 5s);
    });
    if (!phone->handshake_completed()) throw std::runtime_error("no handshake to " + to.text());
    return phone;
  }

  static void first_byte(std::unique_ptr<testing::phone::Phone> phone) {
    auto stream = phone->open_stream('D');
    phone->send(stream, "?");
    if (phone->read(stream, 1, 5s).size() != 1) throw std::runtime_error("no first byte");
    phone->close();
  }

  // Waits for the desktop's punch probe on `socket` and answers it with its nonce, which ends
  // the punch on the desktop at once; the address it came from.
  static transport::Address answer_probe(int socket) {
    const std::string probe_head("\0QUENDA\1\1", 9);
    auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
      pollfd ready{socket, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[64];
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      auto got = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                            &size);
      std::string bytes(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
      if (bytes.size() != 25 || bytes.compare(0, 9, probe_head) != 0) continue;
      std::string reply = std::string("\0QUENDA\1\2", 9) + bytes.substr(9);
      ::sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      return transport::from_sockaddr(reinterpret_cast<sockaddr*>(&from), size).value_or(
          transport::Address{});
    }
    throw std::runtime_error("no punch probe came through the router");
  }

  // Every session's streams answer their first byte with one of their own, and a session that
  // opens a control stream gets the desktop's rendezvous connection, which serves its punch
  // requests with the endpoint. The sessions are kept until the bench ends: the listener still
  // works on a session after its connection ended.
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
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, answer(session), asio::detached);
      if (auto control = std::dynamic_pointer_cast<transport::ControlSession>(session)) {
        asio::co_spawn(executor, rendezvous_channel(control), asio::detached);
      }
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

  asio::awaitable<void> rendezvous_channel(std::shared_ptr<transport::ControlSession> session) {
    rendezvous::Config settings;
    settings.role = rendezvous::Role::desktop;
    settings.local_key = identity_->public_key_text();
    settings.puncher = endpoint_;
    try {
      auto channel = co_await rendezvous::Conn::accept(*session, std::move(settings));
      std::lock_guard lock(sessions_mutex_);
      channels_.push_back(std::move(channel));
    } catch (const std::exception&) {
      // a session without a control stream, ended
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
  std::vector<std::shared_ptr<rendezvous::Conn>> channels_;
  std::unique_ptr<TimedSocket> held_socket_;
  std::unique_ptr<PortMapper> held_mapper_;
  std::unique_ptr<CandidateCollector> held_collector_;
  std::optional<transport::Address> mapped_;
  std::size_t next_port_ = 0;
};

double median_of(const std::vector<Pass>& passes, double Pass::*field) {
  std::vector<double> values;
  for (const auto& pass : passes) values.push_back(pass.*field);
  return latency(values).median;
}

void print_publication(const std::vector<Pass>& passes) {
  std::size_t lan_first = 0;
  std::size_t mapped_first = 0;
  std::size_t within = 0;
  for (const auto& pass : passes) {
    lan_first += pass.lan < pass.stun_ended;
    mapped_first += pass.mapped < pass.stun_ended;
    within += pass.told_stun <= 2000;
  }
  std::printf("  collection pass with STUN and a fresh port mapper, median of %zu passes (ms from "
              "the pass's start):\n",
              passes.size());
  std::printf("    published: lan %.2f, mapped %.2f (the gateway granted it at %.2f); STUN ended "
              "%.2f\n",
              median_of(passes, &Pass::lan), median_of(passes, &Pass::mapped),
              median_of(passes, &Pass::granted), median_of(passes, &Pass::stun_ended));
  std::printf("    the owner's change callback: lan %.2f, mapped %.2f, stun %.2f\n",
              median_of(passes, &Pass::told_lan), median_of(passes, &Pass::told_mapped),
              median_of(passes, &Pass::told_stun));
  std::printf("    goal: lan and mapped published before STUN ended, the pass within 2 s: lan "
              "first in %zu, mapped first in %zu, within 2 s in %zu of %zu passes\n",
              lan_first, mapped_first, within, passes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t setups = 50;
  std::size_t passes = 10;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string flag = argv[i];
      if (flag == "--setups" && i + 1 < argc) {
        setups = bench::positive(flag, argv[++i]);
      } else if (flag == "--passes" && i + 1 < argc) {
        passes = bench::positive(flag, argv[++i]);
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
    std::cout << "bench/reach: the desktop's QUIC endpoint, collector, port mapper and rendezvous "
                 "channel against the phone simulator in network namespaces (the machine is "
                 "shared with other work)\n";
    std::fflush(stdout);
    std::vector<Pass> published;
    for (std::size_t i = 0; i < passes; ++i) published.push_back(bench.publication(stun.server()));
    print_publication(published);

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
    // A router whose new flows keep the WAN port their source already has, as a home router
    // does: the address STUN reports is the one a punched path opens.
    topology.masquerade(false);
    std::string stun_failure;
    try {
      auto reflexive = bench.reflexive(stun.server());
      figures["stun"] = latency(bench.punched_setups(topology, reflexive, setups));
    } catch (const std::exception& error) {
      stun_failure = error.what();
    }
    std::printf("  setup, dial (for stun: the punch request) to the first byte of a 'D' stream, "
                "%zu each:\n",
                setups);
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
