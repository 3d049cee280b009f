#include "mdns/announcer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "mdns/multicast.h"
#include "mdns/records.h"

namespace quenda::tunnel::mdns {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
using LogLine = std::function<void(std::string_view)>;

namespace {

constexpr auto announce_gap = std::chrono::seconds(1);
constexpr auto warning_gap = std::chrono::seconds(60);
// The same answer goes out on one link at most once a second (RFC 6762 section 6), so a
// neighbour that floods questions cannot make us flood the link.
constexpr auto answer_gap = std::chrono::seconds(1);
constexpr std::size_t receive_buffer = 9000;  // the largest mDNS message on a jumbo-frame link
constexpr int batch = 64;                     // datagrams read per wake-up before yielding

// The responder's warnings come from what neighbours send; one line per kind per minute is
// enough to tell that something on the link is odd.
class Warnings {
 public:
  explicit Warnings(LogLine log) : log_(std::move(log)) {}
  void warn(const std::string& kind, const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      auto found = last_.find(kind);
      if (found != last_.end() && now - found->second < warning_gap) return;
      last_[kind] = now;
    }
    log_("mdns: responder: " + text);
  }

 private:
  LogLine log_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> last_;
};

std::string family_name(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

}  // namespace

// One set of sockets serving one list of interfaces, from an update that found them to the next
// update that finds them changed, or to the close.
class Responder : public std::enable_shared_from_this<Responder> {
 public:
  Responder(Strand strand, ServiceRecords records, std::vector<LanInterface> interfaces,
            LogLine log, std::shared_ptr<Warnings> warnings)
      : strand_(std::move(strand)),
        records_(std::move(records)),
        interfaces_(std::move(interfaces)),
        log_(std::move(log)),
        warnings_(std::move(warnings)),
        timer_(strand_) {}

  // On the strand. Throws Error; the sockets opened so far close with the object.
  void open() {
    UniqueFd v4;
    try {
      v4 = open_multicast(AF_INET);
    } catch (const std::system_error& error) {
      throw Error("mdns: listen on 224.0.0.251:5353: " + std::string(error.what()));
    }
    for (const auto& lan : interfaces_) {
      if (!lan.has_v4()) continue;
      try {
        join_group(v4.get(), AF_INET, lan.system.index);
      } catch (const std::system_error& error) {
        throw Error("mdns: start responder: join 224.0.0.251 on " + lan.system.name + ": " +
                    error.what());
      }
    }
    UniqueFd v6;
    bool wants_v6 = false;
    for (const auto& lan : interfaces_) wants_v6 = wants_v6 || lan.has_v6();
    if (wants_v6) {
      // IPv6 is a bonus: without it the host is still found over IPv4.
      try {
        v6 = open_multicast(AF_INET6);
        for (const auto& lan : interfaces_) {
          if (lan.has_v6()) join_group(v6.get(), AF_INET6, lan.system.index);
        }
      } catch (const std::system_error& error) {
        log_("mdns: listen on [ff02::fb]:5353: " + std::string(error.what()) +
             "; announcing over IPv4 only");
        v6 = UniqueFd();
      }
    }
    v4_.emplace(strand_);
    v4_->assign(asio::ip::udp::v4(), v4.release());
    if (v6) {
      v6_.emplace(strand_);
      v6_->assign(asio::ip::udp::v6(), v6.release());
    }
    auto self = shared_from_this();
    asio::co_spawn(strand_, serve(self, &*v4_, AF_INET), asio::detached);
    if (v6_) asio::co_spawn(strand_, serve(self, &*v6_, AF_INET6), asio::detached);
    // The first announcement goes out before open returns, so a close right after still
    // follows an announcement; the second waits on the strand.
    send_all(false);
    asio::co_spawn(strand_, second_announcement(self), asio::detached);
  }

  // On the strand. Stops the second announcement, sends the goodbyes when asked, closes the
  // sockets; returns the first failure of a close.
  boost::system::error_code close(bool goodbye) {
    if (stopped_) return {};
    // Setting the flag on the strand is what keeps the second announcement from following:
    // it runs only on this strand and checks the flag after its wait.
    stopped_ = true;
    timer_.cancel();
    if (goodbye) send_all(true);
    boost::system::error_code failure;
    for (auto* socket : {v4_ ? &*v4_ : nullptr, v6_ ? &*v6_ : nullptr}) {
      if (!socket) continue;
      boost::system::error_code error;
      socket->close(error);
      if (error && !failure) failure = error;
    }
    return failure;
  }

  const std::vector<LanInterface>& interfaces() const { return interfaces_; }

 private:
  static asio::awaitable<void> second_announcement(std::shared_ptr<Responder> self) {
    self->timer_.expires_after(announce_gap);
    boost::system::error_code error;
    co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (!self->stopped_) self->send_all(false);
  }

  void send_all(bool goodbye) {
    for (const auto& lan : interfaces_) {
      std::vector<std::uint8_t> packet;
      try {
        packet = announcement(records_, lan.addresses, goodbye);
      } catch (const DnsError& error) {
        log_("mdns: build announcement: " + std::string(error.what()));
        return;
      }
      if (lan.has_v4() && v4_) {
        if (auto error = send_on(v4_->native_handle(), AF_INET, lan.system.index, packet)) {
          log_("mdns: announce on " + lan.system.name + " over IPv4: " + error.message());
        }
      }
      if (lan.has_v6() && v6_) {
        if (auto error = send_on(v6_->native_handle(), AF_INET6, lan.system.index, packet)) {
          log_("mdns: announce on " + lan.system.name + " over IPv6: " + error.message());
        }
      }
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Responder> self, asio::ip::udp::socket* socket,
                                     int family) {
    std::vector<std::uint8_t> buffer(receive_buffer);
    for (;;) {
      boost::system::error_code error;
      co_await socket->async_wait(asio::ip::udp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, error));
      if (error || self->stopped_) co_return;
      for (int i = 0; i < batch; ++i) {
        std::optional<Received> received;
        try {
          received = receive_from(socket->native_handle(), buffer);
        } catch (const std::system_error& failure) {
          self->warnings_->warn("receive",
                                "receive over " + family_name(family) + ": " + failure.what());
          break;
        }
        if (!received) break;
        self->handle(family, *received, std::span(buffer.data(), received->size));
      }
    }
  }

  void handle(int family, const Received& received, std::span<const std::uint8_t> bytes) {
    const LanInterface* lan = nullptr;
    for (const auto& candidate : interfaces_) {
      if (candidate.system.index == received.interface) lan = &candidate;
    }
    if (!lan) return;  // a link we do not serve
    std::string source = received.source.to_string();
    // Only a neighbour on the link may ask: anything else was routed here from afar and must
    // not learn the names or make us send on this link.
    if (!lan->on_link(received.source)) {
      warnings_->warn("off-link",
                      "ignored a message from " + source + " off the link of " + lan->system.name);
      return;
    }
    if (received.truncated) {
      warnings_->warn("truncated", "ignored an oversized message from " + source);
      return;
    }
    std::optional<std::vector<std::uint8_t>> reply;
    bool legacy = received.source_port != mdns_port;
    try {
      Message message = parse(bytes);
      if (message.flags & flag_response) return;     // another responder's records
      if ((message.flags >> 11 & 0xf) != 0) return;  // only standard queries
      reply = answer(records_, lan->addresses, message, legacy);
    } catch (const DnsError& error) {
      warnings_->warn("malformed", "ignored a message from " + source + ": " + error.what());
      return;
    }
    if (!reply) return;
    int fd = family == AF_INET ? v4_->native_handle() : v6_->native_handle();
    if (legacy) {
      if (auto error = send_on(fd, family, lan->system.index, *reply, &received.from)) {
        warnings_->warn("answer", "answer to " + source + ": " + error.message());
      }
      return;
    }
    auto& last = recent_[{lan->system.index, family}];
    auto now = Clock::now();
    if (last.first == *reply && now - last.second < answer_gap) return;
    last = {*reply, now};
    if (auto error = send_on(fd, family, lan->system.index, *reply)) {
      warnings_->warn("answer", "answer on " + lan->system.name + " over " + family_name(family) +
                                    ": " + error.message());
    }
  }

  Strand strand_;
  ServiceRecords records_;
  std::vector<LanInterface> interfaces_;
  LogLine log_;
  std::shared_ptr<Warnings> warnings_;
  asio::steady_timer timer_;
  std::optional<asio::ip::udp::socket> v4_;
  std::optional<asio::ip::udp::socket> v6_;
  bool stopped_ = false;
  std::map<std::pair<unsigned, int>, std::pair<std::vector<std::uint8_t>, Clock::time_point>>
      recent_;
};

// Touched only on the strand once start() has handed it there.
class Announcer::State {
 public:
  State(Strand strand, Options options, ServiceRecords records)
      : strand(std::move(strand)),
        options(std::move(options)),
        records(std::move(records)),
        warnings(std::make_shared<Warnings>(this->options.log)) {}

  void update() {
    std::vector<SystemInterface> listed;
    try {
      listed = options.interfaces ? options.interfaces() : non_loopback_interfaces();
    } catch (const std::exception& error) {
      throw Error("mdns: list interfaces: " + std::string(error.what()));
    }
    auto usable = usable_interfaces(listed);
    auto current = signature_of(records.port, usable);
    if (signature && *signature == current) return;
    if (active) {
      // Goodbyes only when nothing is left to announce: a changed set is announced anew and its
      // cache-flush bits replace what neighbours held.
      if (auto error = active->close(usable.empty())) {
        options.log("mdns: close responder: " + error.message());
      }
      active.reset();
    }
    signature.reset();
    if (usable.empty()) {
      signature = current;
      options.log("mdns: no local network interface to announce on");
      return;
    }
    auto responder = std::make_shared<Responder>(strand, records, usable, options.log, warnings);
    responder->open();
    active = std::move(responder);
    signature = current;
    std::string names;
    for (const auto& lan : usable) names += (names.empty() ? "" : ",") + lan.system.name;
    options.log("mdns: announcing " + records.label + " on port " + std::to_string(records.port) +
                " over " + names);
  }

  // Returns the close failure of the active responder.
  boost::system::error_code shut(bool goodbye) {
    closed = true;
    boost::system::error_code failure;
    if (active) failure = active->close(goodbye);
    active.reset();
    return failure;
  }

  Strand strand;
  Options options;
  ServiceRecords records;
  std::shared_ptr<Warnings> warnings;
  bool closed = false;
  std::optional<std::string> signature;  // unset: nothing tried yet, or the last try failed
  std::shared_ptr<Responder> active;
};

namespace {

// Coroutines take the state as a parameter, which the frame keeps; a lambda's captures would
// die with the lambda while the coroutine still runs.
asio::awaitable<void> first_update(std::shared_ptr<Announcer::State> state) {
  state->update();
  co_return;
}

asio::awaitable<void> refresh_on_strand(std::shared_ptr<Announcer::State> state) {
  if (state->closed) throw Error("mdns: announcer is closed");
  state->update();
  co_return;
}

asio::awaitable<void> close_on_strand(std::shared_ptr<Announcer::State> state) {
  if (state->closed) co_return;
  if (auto error = state->shut(true)) throw Error("mdns: close responder: " + error.message());
}

}  // namespace

std::unique_ptr<Announcer> Announcer::start(Options options) {
  if (!options.log) options.log = [](std::string_view) {};
  ServiceRecords records;
  try {
    records = service_records(options.public_key, options.port);
  } catch (const std::exception& error) {
    throw Error("mdns: " + std::string(error.what()));
  }
  if (options.port == 0) throw Error("mdns: listener port is required");
  Strand strand = asio::make_strand(options.executor);
  auto state = std::make_shared<State>(strand, std::move(options), std::move(records));
  asio::co_spawn(strand, first_update(state), asio::use_future).get();
  return std::unique_ptr<Announcer>(new Announcer(state));
}

Announcer::~Announcer() {
  asio::post(state_->strand, [state = state_] {
    if (!state->closed) state->shut(false);
  });
}

asio::awaitable<void> Announcer::refresh() {
  co_await asio::co_spawn(state_->strand, refresh_on_strand(state_), asio::use_awaitable);
}

asio::awaitable<void> Announcer::close() {
  co_await asio::co_spawn(state_->strand, close_on_strand(state_), asio::use_awaitable);
}

}  // namespace quenda::tunnel::mdns
