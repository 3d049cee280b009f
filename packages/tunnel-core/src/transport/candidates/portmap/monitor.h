// The network monitor: rtnetlink's link, address and route groups tell it that something changed;
// it then reads the network state again (after a short pause, so a burst of messages gives one
// report) and reports what differs. It also compares the wall clock with the monotonic clock at
// a steady pace: a wall clock that ran ahead of the monotonic one means the host slept (or the
// clock was set), and whatever the gateway held for us may be gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "transport/candidates/portmap/network_state.h"

namespace quenda::tunnel::portmap {

struct ChangeReport {
  bool initial = false;        // the first report, right after start
  bool clock_jumped = false;   // the wall clock moved apart from the monotonic one
  bool addresses_changed = false;
  bool default_interface_changed = false;
};

struct MonitorOptions {
  boost::asio::any_io_executor executor;
  // Unset: the system's wall clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  std::chrono::milliseconds clock_check{};  // between clock comparisons; zero or less: 10 s
  // Unset: read_network_state.
  std::function<NetworkState()> read_state;
};

class NetworkMonitor {
 public:
  // Opens the rtnetlink socket; throws std::system_error when it cannot.
  static std::shared_ptr<NetworkMonitor> open(MonitorOptions options);
  virtual ~NetworkMonitor() = default;

  // Calls `callback` with every report from now on, on the executor; the returned function
  // removes it. Callbacks run one at a time, never while the monitor's lock is held.
  virtual std::function<void()> subscribe(std::function<void(const ChangeReport&)> callback) = 0;
  // Starts watching: the initial report, then one for every change. Later calls do nothing.
  virtual void start() = 0;
  // Stops watching and waits until no report is being delivered.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace quenda::tunnel::portmap
