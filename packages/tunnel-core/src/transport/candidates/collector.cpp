/*
 * Gathers the addresses at which a phone may reach this host, from local interfaces, the gateway
 * mapping and STUN, and reports changes to the owner. A full pass in collect() refreshes the
 * mapping, queries STUN if none is live, and publishes; the renewal timer and mapper events
 * normally just refresh the mapping and publish. publish() stores the snapshot and wakes
 * notify_changes when the list differs, while a network change or a lost mapping wakes
 * run_refreshes for a full pass. All of them share State under its mutex, and `closed` turns late
 * events away. close() waits for both tasks, so the executor must still be running then.
 */
#include "transport/candidates/collector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "async/signal.h"
#include "logx/fd.h"
#include "transport/candidates/stun.h"

namespace quenda::tunnel::candidates {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto default_mapping_retry = 120s;
// A floor for the renewal delay, so that a mapping about to end does not make the timer fire in a
// tight loop.
constexpr auto shortest_renewal = 100ms;
constexpr std::size_t qr_limit = 6;
// The position is the rank: it sorts the interface candidates and sets the turn of each type in
// for_qr.
constexpr std::array<std::string_view, 4> type_order{"lan", "ipv6", "mapped", "stun"};

int type_rank(std::string_view type) {
  for (std::size_t i = 0; i < type_order.size(); ++i) {
    if (type_order[i] == type) return static_cast<int>(i);
  }
  return -1;
}

ip::address unmapped_ip(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool is_unspecified(const ip::address& address) { return address.is_unspecified(); }

// The local address a UDP socket connected to `target` would send from; connecting sends
// nothing. nullopt when the target cannot be reached from here.
std::optional<ip::address> route_source(const char* target_ip, int family) {
  UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  sockaddr_storage target{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&target);
    in->sin_family = AF_INET;
    // The port only completes the address, since no datagram is sent to it.
    in->sin_port = htons(9);
    ::inet_pton(AF_INET, target_ip, &in->sin_addr);
    size = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(9);
    ::inet_pton(AF_INET6, target_ip, &in6->sin6_addr);
    size = sizeof(sockaddr_in6);
  }
  // Connecting a UDP socket makes the kernel pick a route and a source address, which getsockname
  // then reads.
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), size) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return std::nullopt;
  }
  auto found = transport::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_size);
  if (!found || is_unspecified(found->ip)) return std::nullopt;
  return found->ip;
}

std::optional<ip::address> interface_ip(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copied out rather than read through a cast pointer, which avoids alignment and aliasing
    // trouble.
    std::memcpy(&in, address, sizeof in);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return ip::address_v4(bytes);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    // The scope id is kept because ranked_candidate uses it to refuse addresses tied to one
    // interface.
    return unmapped_ip(ip::address_v6(bytes, in6.sin6_scope_id));
  }
  // Entries of other families, such as link-layer addresses, end here and are skipped by the
  // caller.
  return std::nullopt;
}

struct Ranked {
  Candidate candidate;
  int rank_class = 0;
};

bool in_v4_prefix(const ip::address_v4& address, std::uint32_t prefix, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address.to_uint() & mask) == prefix;
}

std::optional<Ranked> ranked_candidate(const ip::address& raw, std::uint16_t port) {
  ip::address address = unmapped_ip(raw);
  if (address.is_loopback()) return std::nullopt;
  std::string type;
  int rank_class = 0;
  if (address.is_v4()) {
    auto v4 = address.to_v4();
    if (in_v4_prefix(v4, 0x0A000000, 8) || in_v4_prefix(v4, 0xAC100000, 12) ||
        in_v4_prefix(v4, 0xC0A80000, 16)) {
      type = "lan";
    } else if (in_v4_prefix(v4, 0x64400000, 10)) {
      type = "lan";
      rank_class = 1;
    } else {
      // Other IPv4 addresses, public ones included, give no interface candidate.
      return std::nullopt;
    }
  } else {
    auto v6 = address.to_v6();
    // A scoped address has meaning only on this host's own link, so a phone could not use it as
    // written.
    if (v6.scope_id() != 0) return std::nullopt;
    auto bytes = v6.to_bytes();
    // The mask ignores the lowest bit, so both fc and fd as first byte count as unique local.
    if ((bytes[0] & 0xfe) == 0xfc) {
      type = "lan";
      rank_class = 2;
    } else if (!v6.is_unspecified() && !v6.is_multicast() && !v6.is_link_local()) {
      type = "ipv6";
    } else {
      return std::nullopt;
    }
  }
  std::string text = transport::Address{address, port}.text();
  // The pairing rules have the last word, so an address that passed the ranges above can still be
  // dropped.
  if (!pairing::valid_candidate(type, text)) return std::nullopt;
  return Ranked{{type, text, ""}, rank_class};
}

// Order counts as well as content, so the same candidates in a new order are reported as a change.
bool same_list(const std::vector<Candidate>& a, const std::vector<Candidate>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.type == y.type && x.address == y.address && x.source == y.source;
  });
}

}  // namespace

std::vector<ip::address> interface_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    throw std::system_error(errno, std::generic_category(), "list network interfaces");
  }
  // Owns the kernel's list from here on, so it is freed even if a later step throws.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, ::freeifaddrs);
  std::vector<ip::address> sources;
  // These are documentation addresses, used just to ask for a route. The source addresses found
  // show which interfaces carry outgoing traffic; without a route for a family nothing is added.
  if (auto v4 = route_source("192.0.2.1", AF_INET)) sources.push_back(*v4);
  if (auto v6 = route_source("2001:db8::1", AF_INET6)) sources.push_back(*v6);

  // The kernel lists addresses family by family; interface order is the index order.
  struct Interface {
    std::vector<ip::address> addresses;
    bool preferred = false;
  };
  std::map<unsigned, Interface> interfaces;
  for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    unsigned flags = entry->ifa_flags;
    // Interfaces that are down, loopback or point-to-point, as many tunnels are, contribute no
    // addresses.
    if ((flags & IFF_UP) == 0 || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
    auto address = interface_ip(entry->ifa_addr);
    if (!address) continue;
    unsigned index = ::if_nametoindex(entry->ifa_name);
    // The index is zero when the interface has vanished since the list was taken.
    if (index == 0) continue;
    auto& interface = interfaces[index];
    interface.addresses.push_back(*address);
    // One matching address makes the whole interface preferred, so its other addresses move
    // forward too.
    if (std::find(sources.begin(), sources.end(), *address) != sources.end()) {
      interface.preferred = true;
    }
  }
  std::vector<ip::address> out;
  // Preferred interfaces come first, each group in index order. If interfaces 2 and 3 are up and
  // the route leaves through 3, the result is 3, then 2.
  for (bool preferred : {true, false}) {
    for (const auto& [index, interface] : interfaces) {
      if (interface.preferred != preferred) continue;
      out.insert(out.end(), interface.addresses.begin(), interface.addresses.end());
    }
  }
  return out;
}

std::optional<Candidate> interface_candidate(const ip::address& address, std::uint16_t port) {
  auto ranked = ranked_candidate(address, port);
  if (!ranked) return std::nullopt;
  return ranked->candidate;
}

std::vector<ip::address> bound_addresses(const ip::address& local,
                                         const std::vector<ip::address>& listed) {
  ip::address own = unmapped_ip(local);
  std::vector<ip::address> out;
  for (const auto& raw : listed) {
    ip::address address = unmapped_ip(raw);
    // A socket bound to the IPv6 wildcard counts every listed address, IPv4 included; the IPv4
    // wildcard counts IPv4 only. A socket bound to one address counts that one, and only while it
    // is still listed.
    bool counts = own.is_v6() && own.is_unspecified()   ? true
                  : own.is_v4() && own.is_unspecified() ? address.is_v4()
                                                        : address == own;
    if (counts) out.push_back(address);
  }
  return out;
}

std::vector<Candidate> build_candidates(std::uint16_t port, const std::vector<ip::address>& addresses,
                                        const PortMapping& mapping,
                                        const std::vector<Candidate>& reflexive) {
  std::vector<Ranked> ranked;
  for (const auto& address : addresses) {
    if (auto candidate = ranked_candidate(address, port)) ranked.push_back(std::move(*candidate));
  }
  // The sort must be stable: equal entries keep the order of interface_addresses, with the
  // preferred interface ahead.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    int rank_a = type_rank(a.candidate.type);
    int rank_b = type_rank(b.candidate.type);
    if (rank_a != rank_b) return rank_a < rank_b;
    return a.rank_class < b.rank_class;
  });
  std::vector<Candidate> raw;
  for (auto& entry : ranked) raw.push_back(std::move(entry.candidate));
  // The mapping goes behind the interface candidates and before STUN. If STUN reports the same
  // address and port, the mapped entry is the one kept.
  if (!mapping.external.empty()) raw.push_back({"mapped", mapping.external, mapping.protocol});
  raw.insert(raw.end(), reflexive.begin(), reflexive.end());

  std::vector<Candidate> kept;
  std::set<std::string> seen;
  for (auto& candidate : raw) {
    if (seen.contains(candidate.address)) continue;
    // Only a kept candidate takes its address: a refused one never hides a later one.
    if (!pairing::valid_candidate(candidate.type, candidate.address)) continue;
    seen.insert(candidate.address);
    kept.push_back(std::move(candidate));
  }
  return kept;
}

std::vector<pairing::Candidate> pairing_candidates(const CandidateSnapshot& snapshot) {
  std::vector<pairing::Candidate> out;
  for (const auto& candidate : snapshot.candidates) out.push_back({candidate.type, candidate.address});
  return out;
}

std::vector<pairing::Candidate> for_qr(const CandidateSnapshot& snapshot) {
  // The pointers refer to the caller's snapshot, which outlives this call.
  std::array<std::vector<const Candidate*>, type_order.size()> by_type;
  for (const auto& candidate : snapshot.candidates) {
    int rank = type_rank(candidate.type);
    if (rank >= 0) by_type[static_cast<std::size_t>(rank)].push_back(&candidate);
  }
  std::vector<pairing::Candidate> out;
  // Each pass takes one candidate of each type, so a long list of one type cannot crowd out the
  // others. With five lan, three ipv6 and one stun, the result is lan, ipv6, stun, lan, ipv6, lan.
  for (std::size_t pass = 0; out.size() < qr_limit; ++pass) {
    bool appended = false;
    for (const auto& list : by_type) {
      if (list.size() > pass && out.size() < qr_limit) {
        out.push_back({list[pass]->type, list[pass]->address});
        appended = true;
      }
    }
    // A pass that adds nothing means the lists are used up, with fewer than the limit found.
    if (!appended) break;
  }
  return out;
}

namespace {

// The collector's state, shared with its two tasks, its renewal timer, the mapper's events and
// the STUN packet handler, so none of them outlives what it uses.
struct State : std::enable_shared_from_this<State> {
  explicit State(CollectorConfig config)
      : executor(config.executor),
        socket(config.socket),
        addresses(std::move(config.addresses)),
        mapper(config.mapper),
        mapping_retry(config.mapping_retry.count() > 0
                          ? config.mapping_retry
                          : std::chrono::nanoseconds(default_mapping_retry)),
        on_change(std::move(config.on_change)),
        log(std::move(config.log)),
        changes(executor),
        refresh(executor),
        stopping(executor),
        tasks_ended(executor) {}

  void logf(const std::string& line) {
    if (log) log(line);
  }

  CandidateSnapshot snapshot() {
    std::lock_guard lock(mutex);
    return current;
  }

  CandidateSnapshot publish();
  PortMapping refresh_mapping();
  void arm_renewal(std::chrono::nanoseconds delay);
  void renewal_due();
  void mapper_event(MapperEvent event);
  void network_changed();
  asio::awaitable<CandidateSnapshot> collect();
  asio::awaitable<void> close();
  void task_ended();

  // Declared before the signals because their constructors use it, and members are initialised in
  // declaration order.
  asio::any_io_executor executor;
  // Not owned. close() still uses it when STUN is in use, so it has to live until then.
  transport::Socket* socket;
  std::uint16_t port = 0;
  ip::address local_ip;
  std::function<std::vector<ip::address>()> addresses;
  // Not owned, and null when there is no gateway mapping to ask for.
  PortMapper* mapper;
  std::chrono::nanoseconds mapping_retry;
  // Null when no STUN servers are configured.
  std::unique_ptr<StunClient> stun;
  std::function<void(const CandidateSnapshot&)> on_change;
  LogFunction log;

  async::Wakeup changes;    // the list changed: tell the owner
  async::Wakeup refresh;    // run a full pass
  async::Signal stopping;   // set by close(): the tasks end
  async::Signal tasks_ended;
  std::atomic<int> tasks = 0;

  std::mutex publish_mutex;  // taken before `mutex`
  std::mutex mutex;
  bool closed = false;
  // Counts network changes, so that collect() can tell whether a STUN answer belongs to the
  // present network.
  std::uint64_t epoch = 0;
  PortMapping mapping;             // the last valid mapping with a public external address
  std::vector<Candidate> reflexive;  // what the last STUN query allowed to land found
  CandidateSnapshot current;
  // Created on first use; arming and cancelling happen under `mutex`.
  std::unique_ptr<asio::steady_timer> renewal;
};

CandidateSnapshot State::publish() {
  // Held across the listing as well, so that a slower call cannot overwrite a newer snapshot with
  // an older address list.
  std::lock_guard publishing(publish_mutex);
  std::vector<ip::address> listed;
  try {
    listed = addresses ? addresses() : interface_addresses();
  } catch (const std::exception& error) {
    // After a failure the list stays empty, and the mapped and STUN candidates are still
    // published.
    logf(std::string("candidates: list local addresses: ") + error.what());
  }
  auto counted = bound_addresses(local_ip, listed);
  auto now = std::chrono::system_clock::now();
  CandidateSnapshot next;
  bool raise = false;
  {
    std::lock_guard lock(mutex);
    // A mapping that has ended is left out here even if refresh_mapping has not cleared it yet.
    PortMapping in_force = mapping.live(now) ? mapping : PortMapping{};
    next.port = port;
    next.candidates = build_candidates(port, counted, in_force, reflexive);
    next.mapping = in_force;
    next.collected_at = now;
    // The first snapshot counts as a change even when it is empty, so the owner hears that a pass
    // has produced a result.
    bool changed = current.collected_at.time_since_epoch().count() == 0 ||
                   !same_list(next.candidates, current.candidates);
    current = next;
    raise = changed && !closed;
  }
  if (raise) changes.raise();
  return next;
}

PortMapping State::refresh_mapping() {
  // Without a mapper no timer is armed either.
  if (mapper == nullptr) return {};
  // The mapper is asked before the lock is taken, so its code does not run under `mutex`.
  auto reported = mapper->mapping();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex);
  if (closed) return {};
  if (reported && reported->live(now)) {
    // A gateway behind another NAT hands out a private external address: no use to a phone.
    mapping = pairing::valid_candidate("mapped", reported->external) ? *reported : PortMapping{};
  } else if (!mapping.live(now)) {
    mapping = {};  // a held mapping lasts until its own end even when the mapper lost it
  }
  std::chrono::nanoseconds delay = mapping_retry;
  if (mapping.live(now)) {
    // Half of the remaining time leaves room for further tries: with 3600 s left the next look is
    // in 1800 s. With 50 ms left the floor gives 100 ms, when the mapping has ended and
    // renewal_due can notice.
    delay = std::max<std::chrono::nanoseconds>(shortest_renewal, (mapping.good_until - now) / 2);
  }
  arm_renewal(delay);
  return mapping;
}

// The caller holds `mutex`, which guards the timer.
void State::arm_renewal(std::chrono::nanoseconds delay) {
  if (!renewal) renewal = std::make_unique<asio::steady_timer>(executor);
  // Setting a new expiry cancels the earlier wait, so one renewal at most is pending.
  renewal->expires_after(delay);
  // The weak pointer keeps a waiting timer from holding the state alive.
  renewal->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;  // re-armed or stopped
    if (auto self = weak.lock()) self->renewal_due();
  });
}

void State::renewal_due() {
  bool had = false;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    // Read before the refresh, which may clear the mapping; otherwise a loss could not be told
    // from never having had one.
    had = !mapping.external.empty();
  }
  auto now_held = refresh_mapping();
  // Nothing was lost, so publishing is enough. It also picks up local addresses that changed since
  // the last look.
  if (!had || !now_held.external.empty()) {
    publish();
    return;
  }
  logf("candidates: gateway mapping expired without renewal");
  // With the mapping gone STUN is needed again, and only a full pass queries it.
  refresh.raise();
}

void State::mapper_event(MapperEvent event) {
  if (event == MapperEvent::network_changed) return network_changed();
  if (event != MapperEvent::mapping_changed) return;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
  }
  refresh_mapping();
  publish();
}

void State::network_changed() {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    // The count and the list change under one lock, so a query already running cannot bring back
    // addresses of the old network.
    ++epoch;
    reflexive.clear();
  }
  refresh.raise();
}

asio::awaitable<CandidateSnapshot> State::collect() {
  // Keeps the state alive while the coroutine is suspended, even if the collector is destroyed
  // meanwhile.
  auto self = shared_from_this();
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex);
    if (closed) throw transport::Error(make_error_code(transport::Errc::closed));
    // Noted before the query starts, to be compared once it returns.
    seen = epoch;
  }
  auto held = refresh_mapping();
  // A live mapping makes the query unnecessary, and the list from an earlier query then stays as
  // it is.
  if (stun && !held.live(std::chrono::system_clock::now())) {
    // The interface and mapped candidates reach the owner without waiting for STUN.
    publish();
    auto found = co_await stun->query();
    // Taken only after the await, so the mutex is not held while suspended. It is released before
    // publish(), which locks `mutex` itself.
    std::lock_guard lock(mutex);
    if (epoch == seen) reflexive = std::move(found);  // else the network changed meanwhile
  }
  auto published = publish();
  {
    std::lock_guard lock(mutex);
    // The collector may have closed during the query, and the caller then gets an error instead of
    // a snapshot.
    if (closed) throw transport::Error(make_error_code(transport::Errc::closed));
  }
  co_return published;
}

void State::task_ended() {
  if (--tasks == 0) tasks_ended.set();
}

asio::awaitable<void> notify_changes(std::shared_ptr<State> self) {
  for (;;) {
    // The first wait to finish cancels the other; index 1 means that the collector is stopping.
    auto woke = co_await (self->changes.async_wait(asio::use_awaitable) ||
                          self->stopping.async_wait(asio::use_awaitable));
    if (woke.index() == 1) co_return;
    {
      std::lock_guard lock(self->mutex);
      if (self->closed) co_return;
    }
    if (!self->on_change) continue;
    try {
      // The snapshot is copied under the lock, but the callback runs without it and may call
      // snapshot() itself.
      self->on_change(self->snapshot());  // the latest state: a burst gives one call
    } catch (const std::exception& error) {
      // A failing callback is only logged, so later changes are still reported.
      self->logf(std::string("candidates: change callback failed: ") + error.what());
    }
  }
}

// One pass that reports its failure instead of throwing, so that `||` ends with it.
asio::awaitable<void> quiet_pass(std::shared_ptr<State> self) {
  try {
    co_await self->collect();
  } catch (const std::exception&) {
    // A pass ends early only when the collector closes or the pass is cancelled.
  }
}

asio::awaitable<void> run_refreshes(std::shared_ptr<State> self) {
  for (;;) {
    auto woke = co_await (self->refresh.async_wait(asio::use_awaitable) ||
                          self->stopping.async_wait(asio::use_awaitable));
    if (woke.index() == 1) co_return;
    // Stopping cancels a pass in progress, so close() does not have to wait for STUN to time out.
    auto ended = co_await (quiet_pass(self) || self->stopping.async_wait(asio::use_awaitable));
    if (ended.index() == 1) co_return;
  }
}

asio::awaitable<void> State::close() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex);
    // A second call returns at once, without waiting for the first to finish.
    if (closed) co_return;
    closed = true;
    if (renewal) renewal->cancel();
  }
  // Set before the awaits below, so the tasks can wind down while the mapper closes.
  stopping.set();
  std::exception_ptr mapper_failure;
  if (mapper != nullptr) {
    try {
      co_await mapper->close();
    } catch (...) {
      // Kept until the end, so that a failing mapper does not leave STUN open or the tasks
      // unawaited.
      mapper_failure = std::current_exception();
    }
  }
  if (stun) {
    // The handler is removed first, so that packets are no longer passed to a client being closed.
    socket->handle_packets({});
    co_await stun->close();
  }
  co_await tasks_ended.async_wait(asio::use_awaitable);
  if (mapper_failure) std::rethrow_exception(mapper_failure);
}

// A thin handle on the state, which can outlive it: each task and each running collect() holds its
// own reference.
class Collector final : public CandidateCollector {
 public:
  explicit Collector(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Collector() override {
    // An owner that never closed: the tasks end on their own and keep the state until then.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    if (state_->renewal) state_->renewal->cancel();
    state_->stopping.set();
  }
  CandidateSnapshot snapshot() override { return state_->snapshot(); }
  asio::awaitable<void> collect() override { co_await state_->collect(); }
  asio::awaitable<void> close() override { co_await state_->close(); }
  void network_changed() override { state_->network_changed(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<CandidateCollector> new_collector(CollectorConfig config) {
  if (config.socket == nullptr) throw std::invalid_argument("candidates: socket is required");
  auto local = config.socket->local_addr();
  if (local.port == 0) {
    throw std::invalid_argument("candidates: socket must be a bound UDP socket");
  }
  // The arguments are checked before anything is started, so a refusal leaves nothing to stop.
  for (const auto& server : config.stun_servers) check_stun_server(server);

  // Copied before the configuration is moved into the state.
  auto servers = config.stun_servers;
  auto stun_timeout = config.stun_timeout;
  auto state = std::make_shared<State>(std::move(config));
  state->port = local.port;
  state->local_ip = unmapped_ip(local.ip);
  if (!servers.empty()) {
    StunOptions options;
    options.timeout = stun_timeout;
    // A socket bound to an IPv4 address cannot send to IPv6 servers.
    options.ipv6 = !state->local_ip.is_v4();
    options.log = state->log;
    state->stun =
        std::make_unique<StunClient>(state->executor, *state->socket, servers, std::move(options));
    state->socket->handle_packets(
        [weak = std::weak_ptr<State>(state)](std::span<const std::uint8_t> bytes,
                                             const transport::Address& from) {
          if (auto self = weak.lock()) self->stun->handle(bytes, from);
        });
  }
  // Set before either task is spawned; counting up one by one could let the first reach zero and
  // signal the end too early.
  state->tasks = 2;
  // Runs however a task ends, by return or exception, so close() is not left waiting.
  auto ended = [state](std::exception_ptr) { state->task_ended(); };
  asio::co_spawn(state->executor, notify_changes(state), ended);
  asio::co_spawn(state->executor, run_refreshes(state), ended);
  if (state->mapper != nullptr) {
    // Started once the port, local address and STUN client are set, since an event may lead
    // straight to publish().
    state->mapper->start(state->port, [weak = std::weak_ptr<State>(state)](MapperEvent event) {
      if (auto self = weak.lock()) self->mapper_event(event);
    });
  }
  // Starts the first full pass without the owner having to call collect().
  state->refresh.raise();
  return std::make_unique<Collector>(std::move(state));
}

}  // namespace quenda::tunnel::candidates
