/*
 * Tells subscribers when the network state changes or the wall clock jumps against steady time.
 * read_netlink() merely raises a wake-up when a message arrives; watch() lets the burst settle,
 * reads the state afresh, compares it with the last one and delivers a report. Both tasks begin in
 * start() and end on the stop signal, and close() waits for them before closing the socket. A
 * subscriber added before start() also gets the initial report.
 */
#include "transport/candidates/portmap/monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "async/signal.h"

namespace quenda::tunnel::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto default_clock_check = 10s;
// Wall and monotonic clocks drift apart by far less than this between two checks.
constexpr auto clock_jump = 5s;
// How long a burst of rtnetlink messages may go on before the state is read.
constexpr auto settle_time = 100ms;

class Monitor final : public NetworkMonitor, public std::enable_shared_from_this<Monitor> {
 public:
  Monitor(MonitorOptions options, int socket)
      : executor_(options.executor),
        wall_clock_(options.wall_clock ? std::move(options.wall_clock)
                                       : [] { return std::chrono::system_clock::now(); }),
        clock_check_(options.clock_check.count() > 0 ? options.clock_check
                                                     : std::chrono::milliseconds(default_clock_check)),
        read_state_(options.read_state ? std::move(options.read_state) : read_network_state),
        netlink_(executor_, socket),
        changed_(executor_),
        stopping_(executor_),
        ended_(executor_) {}

  std::function<void()> subscribe(std::function<void(const ChangeReport&)> callback) override {
    std::lock_guard lock(mutex_);
    auto id = next_id_++;
    subscribers_.emplace(id, std::move(callback));
    // Holds the monitor weakly, so it may be called after the monitor is gone. A delivery that has
    // already copied the callbacks can still reach this subscriber afterwards.
    return [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->subscribers_.erase(id);
      }
    };
  }

  void start() override {
    {
      std::lock_guard lock(mutex_);
      if (started_ || closed_) return;
      started_ = true;
    }
    // Set in full before either spawn: counting up one by one would let a task that ends early
    // reach 0 and signal the end while the other has yet to begin.
    tasks_ = 2;
    auto ended = [self = shared_from_this()](std::exception_ptr) {
      if (--self->tasks_ == 0) self->ended_.set();
    };
    asio::co_spawn(executor_, read_netlink(shared_from_this()), ended);
    asio::co_spawn(executor_, watch(shared_from_this()), ended);
  }

  asio::awaitable<void> close() override {
    bool started = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      closed_ = true;
      started = started_;
      subscribers_.clear();
    }
    stopping_.set();
    // Both tasks must be over before the descriptor is closed, as one of them reads from it. If
    // start() never ran nothing would set `ended_`, so the wait is skipped.
    if (started) co_await ended_.async_wait(asio::use_awaitable);
    boost::system::error_code ignored;
    netlink_.close(ignored);
  }

 private:
  static asio::awaitable<void> read_netlink(std::shared_ptr<Monitor> self) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      boost::system::error_code error;
      // The bytes are not parsed; their arrival is the signal. The error comes back as a value
      // because `||` takes an exception for a failed step and would go on waiting for `stopping_`
      // alone.
      auto woke = co_await (
          self->netlink_.async_read_some(asio::buffer(buffer),
                                         asio::redirect_error(asio::use_awaitable, error)) ||
          self->stopping_.async_wait(asio::use_awaitable));
      if (woke.index() == 1) co_return;
      // A full receive queue (ENOBUFS) lost messages: a change all the same.
      if (error && error != asio::error::no_buffer_space) co_return;
      self->changed_.raise();
    }
  }

  // The clocks moved apart since the last look.
  bool clock_jumped() {
    auto wall = wall_clock_();
    auto steady = std::chrono::steady_clock::now();
    // If the wall clock moves 3610 s in 10 s of steady time, the drift is 3600 s, a jump; if it
    // moves 12 s, the drift is 2 s, none. The marks then move on, so one jump is reported once and
    // small drifts do not add up.
    auto drift = (wall - last_wall_) - (steady - last_steady_);
    last_wall_ = wall;
    last_steady_ = steady;
    return drift > clock_jump || drift < -clock_jump;
  }

  NetworkState read_or(const NetworkState& previous) {
    try {
      return read_state_();
    } catch (const std::exception&) {
      return previous;  // unreadable for now: nothing is known to have changed
    }
  }

  void deliver(const ChangeReport& report) {
    std::vector<std::function<void(const ChangeReport&)>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      for (const auto& [id, callback] : subscribers_) callbacks.push_back(callback);
    }
    // Called without the lock, so a callback may itself subscribe or unsubscribe. A slow one holds
    // up the next check.
    for (const auto& callback : callbacks) callback(report);
  }

  static asio::awaitable<void> watch(std::shared_ptr<Monitor> self) {
    // If this first read fails the state is empty, and the next successful read of a non-empty one
    // counts as a change.
    NetworkState state = self->read_or({});
    self->last_wall_ = self->wall_clock_();
    self->last_steady_ = std::chrono::steady_clock::now();
    ChangeReport initial;
    initial.initial = true;
    self->deliver(initial);
    asio::steady_timer timer(self->executor_);
    for (;;) {
      timer.expires_after(self->clock_check_);
      auto woke = co_await (self->changed_.async_wait(asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable) ||
                            self->stopping_.async_wait(asio::use_awaitable));
      if (woke.index() == 2) co_return;
      if (woke.index() == 0) {
        timer.expires_after(settle_time);
        auto settled = co_await (timer.async_wait(asio::use_awaitable) ||
                                 self->stopping_.async_wait(asio::use_awaitable));
        if (settled.index() == 1) co_return;
      }
      ChangeReport report;
      report.clock_jumped = self->clock_jumped();
      // A timer wake-up is there for the clocks; without a jump it does not read the network
      // state.
      if (woke.index() == 1 && !report.clock_jumped) continue;
      NetworkState next = self->read_or(state);
      report.addresses_changed = next.addresses != state.addresses;
      report.default_interface_changed =
          next.v4_interface != state.v4_interface || next.v6_interface != state.v6_interface;
      // Compares the whole state, so a difference that sets neither flag is still delivered. It
      // must be taken before `next` is moved from.
      bool differs = next != state;
      state = std::move(next);
      if (report.clock_jumped || differs) self->deliver(report);
    }
  }

  asio::any_io_executor executor_;
  std::function<std::chrono::system_clock::time_point()> wall_clock_;
  std::chrono::milliseconds clock_check_;
  std::function<NetworkState()> read_state_;
  asio::posix::stream_descriptor netlink_;
  async::Wakeup changed_;
  async::Signal stopping_;
  async::Signal ended_;
  std::atomic<int> tasks_ = 0;
  // Only the watching task reads and writes these.
  std::chrono::system_clock::time_point last_wall_;
  std::chrono::steady_clock::time_point last_steady_;

  std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void(const ChangeReport&)>> subscribers_;
};

}  // namespace

std::shared_ptr<NetworkMonitor> NetworkMonitor::open(MonitorOptions options) {
  int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (socket < 0) {
    throw std::system_error(errno, std::generic_category(), "open rtnetlink socket");
  }
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  // From the bind on, changes queue in the socket, so one made between open() and start() still
  // wakes the monitor.
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                     RTMGRP_IPV6_ROUTE;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
    // Saved first, as closing the socket may overwrite errno.
    int error = errno;
    ::close(socket);
    throw std::system_error(error, std::generic_category(), "join rtnetlink groups");
  }
  return std::make_shared<Monitor>(std::move(options), socket);
}

}  // namespace quenda::tunnel::portmap
