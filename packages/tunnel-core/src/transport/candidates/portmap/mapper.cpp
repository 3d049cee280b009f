/*
 * Keeps a UDP port mapping alive on the IPv4 gateway without making the caller wait. mapping()
 * answers from the held grant and, when one is due, launches an attempt on the strand; attempt()
 * tries the protocols in turn and hands the result to finish(), which stores and announces it. The
 * monitor's reports reach network_changed(), which drops the held mapping and raises the
 * generation, so a running attempt cannot bring it back. One mutex guards the state these share;
 * it is released before a co_await or an event callback. No attempt starts before start().
 */
#include "transport/candidates/portmap/mapper.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "async/signal.h"
#include "identity/encoding.h"
#include "transport/candidates/portmap/monitor.h"
#include "transport/candidates/portmap/protocols.h"
#include "transport/candidates/portmap/upnp.h"
#include "transport/candidates/portmap/worker.h"

namespace quenda::tunnel::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto default_lifetime = std::chrono::seconds(2h);
constexpr auto default_patience = 1500ms;
// How long releasing a mapping may wait for the gateway at close.
constexpr auto release_patience = 500ms;
// After an attempt that mapped nothing, the next waits this long (a network change lifts it).
constexpr auto retry_gap = 10s;

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// One protocol's try: the grant, or why there is none. `||` waits for the first step that
// succeeds, so a failure travels as a value.
struct Tried {
  std::optional<Grant> grant;
  std::string failure;
};

// The mapping the gateway granted and what renewing or deleting it needs.
struct Held {
  PortMapping mapping;  // protocol, external address, good until
  // Steady time, so the moment of renewal does not shift when the wall clock is set; the
  // good-until time inside `mapping` is wall time.
  SteadyTime obtained;
  std::chrono::seconds lifetime;
  Gateway gateway;
  std::uint16_t external_port = 0;
};

// Shared between the Mapper, the running attempts and their completion handlers, so it can outlive
// the Mapper. The fields declared after `mutex` are the ones it guards.
struct Core : std::enable_shared_from_this<Core> {
  explicit Core(MapperOptions options, std::shared_ptr<NetworkMonitor> watcher)
      : executor(asio::make_strand(options.executor)),
        log(std::move(options.log)),
        gateway(options.gateway ? std::move(options.gateway) : default_gateway),
        lifetime(options.lifetime.count() > 0 ? options.lifetime : default_lifetime),
        patience(options.patience.count() > 0 ? options.patience
                                              : std::chrono::milliseconds(default_patience)),
        monitor(std::move(watcher)),
        stopping(executor),
        attempt_ended(executor),
        port(options.port) {
    identity::os_random(nonce);
  }

  void logf(const std::string& line) {
    if (log) log(line);
  }

  std::optional<Gateway> current_gateway() {
    try {
      return gateway();
    } catch (const std::exception& error) {
      logf(std::string("portmap: read the route table: ") + error.what());
      return std::nullopt;
    }
  }

  // Whether a mapping is to be made or renewed: none is held, or half of its lifetime has
  // passed, with a little room so the collector's timer, which fires at exactly that moment by
  // another clock, finds it due. Called under `mutex`.
  bool due_locked(SteadyTime now) const {
    // With a lifetime of 7200 s the mapping is due 3600 - 360 = 3240 s after the grant. With none
    // held it is due at once.
    return !held || now >= held->obtained + held->lifetime / 2 - held->lifetime / 20;
  }
  std::optional<PortMapping> mapping();
  void launch(std::uint64_t generation);
  asio::awaitable<void> attempt(std::uint64_t generation);
  asio::awaitable<Grant> map_with(const std::string& protocol, const Gateway& gw,
                                  std::uint16_t suggested);
  asio::awaitable<Tried> try_with(const std::string& protocol, const Gateway& gw,
                                  std::uint16_t suggested);
  void finish(std::uint64_t generation, std::optional<Held> obtained);
  void network_changed(const ChangeReport& report);
  asio::awaitable<ProbeResult> probe();
  asio::awaitable<void> close();

  // A strand of the network's executor: the mapper's tasks run one at a time, so the `||` and
  // `&&` groups they wait on never complete on one thread while another still launches them.
  asio::any_io_executor executor;
  LogFunction log;
  std::function<std::optional<Gateway>()> gateway;
  std::chrono::seconds lifetime;
  std::chrono::milliseconds patience;
  std::shared_ptr<NetworkMonitor> monitor;
  Worker worker;
  std::shared_ptr<UpnpClient> upnp = std::make_shared<UpnpClient>();  // used on the worker only
  Nonce nonce{};  // one for every PCP request of this mapper, so a renewal names the same mapping
  async::Signal stopping;
  async::Wakeup attempt_ended;
  // Counts from launch() to the completion handler, a little longer than `attempting`, so that
  // close() also waits for the coroutine's own end.
  std::atomic<int> attempts = 0;

  std::mutex mutex;
  std::uint16_t port;
  bool started = false;
  bool closed = false;
  std::function<void(MapperEvent)> on_event;
  std::function<void()> unsubscribe;
  std::optional<Gateway> recorded;  // the gateway last seen
  std::optional<Held> held;
  std::string preferred;            // the protocol that worked last
  std::set<std::string> asked;      // PCP and NAT-PMP asked of this gateway, to delete at close
  bool attempting = false;
  bool wanted = false;              // asked for while an attempt ran
  std::uint64_t generation = 0;     // counts gateway changes; a stale attempt lands nothing
  SteadyTime retry_after{};
};

// Never waits for the gateway: the first call after start() launches an attempt and returns
// nullopt, and the mapping is announced later. A call during an attempt only sets `wanted`, and
// one within the retry gap launches nothing. A mapping that is due for renewal is still returned
// while it is live.
std::optional<PortMapping> Core::mapping() {
  auto now = std::chrono::system_clock::now();
  auto steady = std::chrono::steady_clock::now();
  std::optional<PortMapping> out;
  std::optional<std::uint64_t> start;
  {
    std::lock_guard lock(mutex);
    if (closed) return std::nullopt;
    if (due_locked(steady) && started) {
      if (attempting) {
        wanted = true;
      } else if (steady >= retry_after) {
        attempting = true;
        start = generation;
      }
    }
    if (held && held->mapping.live(now)) out = held->mapping;
  }
  if (start) launch(*start);
  return out;
}

void Core::launch(std::uint64_t generation_asked) {
  ++attempts;
  asio::co_spawn(executor, attempt(generation_asked),
                 [self = shared_from_this()](std::exception_ptr) {
                   --self->attempts;
                   self->attempt_ended.raise();
                 });
}

asio::awaitable<Grant> Core::map_with(const std::string& protocol, const Gateway& gw,
                                      std::uint16_t suggested) {
  auto seconds = static_cast<std::uint32_t>(lifetime.count());
  std::uint16_t local;
  {
    std::lock_guard lock(mutex);
    local = port;
    // Noted before the request goes out: if the answer is lost the gateway may still have mapped
    // the port, and close() then knows to delete it. UPnP needs no note, as close() asks its
    // client to release in any case.
    if (protocol != "upnp") asked.insert(protocol);
  }
  if (protocol == "pcp") {
    PcpMapRequest request{nonce, gw.self, local, suggested, seconds};
    Grant grant = co_await pcp_map(gw.address, request, patience);
    co_return grant;
  }
  if (protocol == "pmp") {
    Grant grant = co_await pmp_map(gw.address, local, suggested, seconds, patience);
    co_return grant;
  }
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  std::function<Grant()> job = [client = upnp, gw, local, suggested, seconds, wait = patience] {
    if (!client->knows(gw.address)) client->discover(gw.address, gw.self, wait);
    return client->map(local, suggested, seconds);
  };
  Grant grant = co_await worker.run<Grant>(executor, std::move(job));
  co_return grant;
}

asio::awaitable<Tried> Core::try_with(const std::string& protocol, const Gateway& gw,
                                      std::uint16_t suggested) {
  Tried tried;
  try {
    tried.grant = co_await map_with(protocol, gw, suggested);
  } catch (const std::exception& error) {
    tried.failure = error.what();
  }
  co_return tried;
}

// Stops at the first protocol that grants a mapping. Both ways out go through finish(); without
// that call `attempting` would stay set and mapping() would not launch another attempt.
asio::awaitable<void> Core::attempt(std::uint64_t generation_asked) {
  auto self = shared_from_this();
  auto gw = current_gateway();
  if (!gw) {
    logf("portmap: no IPv4 default gateway");
    finish(generation_asked, std::nullopt);
    co_return;
  }
  std::vector<std::string> order{"pcp", "pmp", "upnp"};
  std::uint16_t suggested = 0;
  {
    std::lock_guard lock(mutex);
    // After a UPnP success the order becomes upnp, pcp, pmp, so a renewal does not first sit
    // through the waits of two protocols that gave nothing last time.
    if (!preferred.empty()) {
      std::erase(order, preferred);
      order.insert(order.begin(), preferred);
    }
    if (held && held->gateway == *gw) suggested = held->external_port;
  }
  std::optional<Held> obtained;
  for (const auto& protocol : order) {
    // The stop signal cuts a try short, so closing need not wait out the patience of this protocol
    // and those after it.
    auto woke =
        co_await (try_with(protocol, *gw, suggested) || stopping.async_wait(asio::use_awaitable));
    if (woke.index() == 1) break;  // closing
    Tried outcome = std::get<0>(woke);
    if (!outcome.grant) {
      logf("portmap: " + outcome.failure);
      continue;
    }
    Grant grant = *outcome.grant;
    auto granted = std::chrono::seconds(grant.lifetime);
    // Uses the lifetime granted, which may differ from the one asked: 3600 s granted for 7200 s
    // asked makes the renewal due after 1800 - 180 = 1620 s.
    obtained = Held{{protocol, grant.external.text(), std::chrono::system_clock::now() + granted},
                    std::chrono::steady_clock::now(),
                    granted,
                    *gw,
                    grant.external.port};
    logf("portmap: " + protocol + " maps " + grant.external.text() + " for " +
         std::to_string(grant.lifetime) + " s");
    break;
  }
  finish(generation_asked, std::move(obtained));
}

// Lands an attempt's result. A stale one, after a close or a raised generation, is dropped and
// changes neither the held mapping nor the retry time. A failed one starts the retry gap but
// leaves an earlier mapping in place, so mapping() can return it while it lives.
void Core::finish(std::uint64_t generation_asked, std::optional<Held> obtained) {
  bool announce = false;
  std::optional<std::uint64_t> again;
  std::function<void(MapperEvent)> tell;
  {
    std::lock_guard lock(mutex);
    attempting = false;
    bool stale = closed || generation_asked != generation;
    if (!stale && obtained) {
      preferred = obtained->mapping.protocol;
      held = std::move(obtained);
      retry_after = {};
      announce = true;
    } else if (!stale) {
      retry_after = std::chrono::steady_clock::now() + retry_gap;
    }
    auto now = std::chrono::steady_clock::now();
    // Serves a call that came in during the attempt. After a failure the 10 s gap lies ahead, so
    // nothing starts; after a gateway change network_changed() has cleared the gap, so a new
    // attempt goes out at once under the current generation.
    if (!closed && wanted && now >= retry_after && due_locked(now)) {
      attempting = true;
      again = generation;
    }
    wanted = false;
    tell = on_event;
  }
  if (announce && tell) tell(MapperEvent::mapping_changed);
  if (again) launch(*again);
}

void Core::network_changed(const ChangeReport& report) {
  // start() has already recorded the gateway, so the monitor's first report brings nothing to
  // compare.
  if (report.initial) return;
  auto gw = current_gateway();
  bool changed = false;
  std::function<void(MapperEvent)> tell;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    // A clock jump counts as a change because the good-until time is wall time: with the clock set
    // forward a day, a 2 h mapping would look dead, and with it set back, live long after its end.
    changed = gw != recorded || report.clock_jumped;
    recorded = gw;
    if (changed) {
      // Whatever the gateway held may be gone: made anew on demand, on the new gateway.
      held.reset();
      asked.clear();
      ++generation;
      retry_after = {};
    }
    tell = on_event;
  }
  if (changed) {
    auto client = upnp;
    // Posted and not awaited: this is a plain function running on the monitor's task, which must
    // not wait for UPnP work in progress.
    worker.post([client] { client->forget(); });
    logf(report.clock_jumped ? "portmap: the wall clock jumped; mapping again"
                             : "portmap: the gateway changed; mapping again");
  }
  if ((changed || report.addresses_changed || report.default_interface_changed) && tell) {
    tell(MapperEvent::network_changed);
  }
}

asio::awaitable<ProbeResult> Core::probe() {
  auto self = shared_from_this();
  auto gw = current_gateway();
  if (!gw) throw std::runtime_error("portmap: no IPv4 default gateway");
  // Discovers afresh even if the client knows the gateway. A failure becomes false because `&&`
  // gives up the whole group at the first exception, which would lose the answers of the other
  // protocols.
  std::function<bool()> discover = [client = upnp, found = *gw, wait = patience] {
    try {
      client->discover(found.address, found.self, wait);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::tuple<bool, bool, bool> answered =
      co_await (pcp_answers(gw->address, patience) && pmp_answers(gw->address, patience) &&
                worker.run<bool>(executor, std::move(discover)));
  ProbeResult result;
  result.pcp = std::get<0>(answered);
  result.natpmp = std::get<1>(answered);
  result.upnp = std::get<2>(answered);
  co_return result;
}

// The order matters: calls and events are shut off first, then running attempts end, and only then
// are mappings deleted, since an attempt still under way could map the port again after its
// deletion. A second call returns at once, without waiting for the first.
asio::awaitable<void> Core::close() {
  auto self = shared_from_this();
  std::function<void()> unsubscribed;
  std::optional<Held> last;
  std::set<std::string> to_delete;
  std::optional<Gateway> gw;
  std::uint16_t local;
  {
    std::lock_guard lock(mutex);
    if (closed) co_return;
    closed = true;
    unsubscribed = std::move(unsubscribe);
    // This copy stays right while the attempts wind down: with `closed` set, finish() takes their
    // results as stale and does not replace `held`.
    last = held;
    to_delete = asked;
    gw = last ? std::optional(last->gateway) : recorded;
    local = port;
    on_event = nullptr;
  }
  if (unsubscribed) unsubscribed();
  stopping.set();
  while (attempts > 0) co_await attempt_ended.async_wait(asio::use_awaitable);
  co_await monitor->close();

  // Deletes what this mapper asked of the gateway; only a failure to delete the mapping it held
  // is an error.
  std::string failure;
  // Failures are kept as text because an exception would make `&&` cancel the other deletions.
  // Only one protocol can match the held mapping, so `failure` is written at most once.
  auto remove = [&](const char* protocol, asio::awaitable<void> step) -> asio::awaitable<void> {
    try {
      co_await std::move(step);
    } catch (const std::exception& error) {
      if (last && last->mapping.protocol == protocol) {
        failure = std::string("portmap: delete the ") + protocol + " mapping: " + error.what();
      }
    }
  };
  auto pcp_delete = [&]() -> asio::awaitable<void> {
    if (!gw || !to_delete.contains("pcp")) co_return;
    // In PCP a lifetime of 0 asks for deletion. The nonce and internal port must be those of the
    // request that made the mapping.
    PcpMapRequest request{nonce, gw->self, local, 0, 0};
    co_await pcp_map(gw->address, request, release_patience);
  };
  auto pmp_delete = [&]() -> asio::awaitable<void> {
    if (!gw || !to_delete.contains("pmp")) co_return;
    co_await pmp_map(gw->address, local, 0, 0, release_patience);
  };
  std::function<bool()> release = [client = upnp] {
    client->release();
    return true;
  };
  auto upnp_delete = [&]() -> asio::awaitable<void> {
    co_await worker.run<bool>(executor, std::move(release));
  };
  co_await (remove("pcp", pcp_delete()) && remove("pmp", pmp_delete()) &&
            remove("upnp", upnp_delete()));
  if (!failure.empty()) throw std::runtime_error(failure);
}

// The owner's handle on the Core. Its coroutines run on the Core's strand, next to the attempts,
// while the caller resumes on its own executor.
class Mapper final : public PortMapper {
 public:
  explicit Mapper(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // A destructor cannot wait as close() does, so the monitor's shutdown goes to a detached task.
  // After close() there is nothing left to do.
  ~Mapper() override {
    // An owner that never closed: attempts end, nothing further is asked of the gateway.
    std::function<void()> unsubscribed;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return;
      core_->closed = true;
      core_->on_event = nullptr;
      unsubscribed = std::move(core_->unsubscribe);
    }
    if (unsubscribed) unsubscribed();
    core_->stopping.set();
    asio::co_spawn(core_->executor, core_->monitor->close(), asio::detached);
  }

  asio::awaitable<ProbeResult> probe() override {
    co_return co_await asio::co_spawn(core_->executor, core_->probe(), asio::use_awaitable);
  }
  asio::awaitable<void> close() override {
    co_await asio::co_spawn(core_->executor, core_->close(), asio::use_awaitable);
  }
  std::optional<PortMapping> mapping() override { return core_->mapping(); }

  void start(std::uint16_t port, std::function<void(MapperEvent)> on_event) override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->started || core_->closed) return;
      core_->started = true;
      core_->port = port;
      core_->on_event = std::move(on_event);
      core_->recorded = core_->current_gateway();
      // The weak pointer avoids a cycle, as the Core owns the monitor and the monitor keeps this
      // callback.
      core_->unsubscribe =
          core_->monitor->subscribe([weak = std::weak_ptr<Core>(core_)](const ChangeReport& report) {
            if (auto self = weak.lock()) self->network_changed(report);
          });
    }
    // Comes after the subscription so the first report is not missed, and outside the lock, which
    // network_changed() takes.
    core_->monitor->start();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<PortMapper> new_port_mapper(MapperOptions options) {
  std::shared_ptr<NetworkMonitor> monitor;
  try {
    MonitorOptions watching;
    // A strand of its own: the monitor's two tasks do not run at the same time, but they may run
    // beside the mapper's.
    watching.executor = asio::make_strand(options.executor);
    watching.wall_clock = options.wall_clock;
    watching.clock_check = options.clock_check;
    monitor = NetworkMonitor::open(std::move(watching));
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("start network monitor: ") + error.what());
  }
  return std::make_unique<Mapper>(std::make_shared<Core>(std::move(options), std::move(monitor)));
}

}  // namespace quenda::tunnel::portmap
