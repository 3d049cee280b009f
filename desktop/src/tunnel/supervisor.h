// The tunnel supervisor: the managed state behind the page's tunnel commands. It owns the one
// quenda-tunnel child that serves the stdio protocol: starts it on the first call that needs it,
// checks its hello handshake, limits how often it may be started, restarts it after it dies,
// matches replies to the requests waiting for them, routes its events to the page, the paired
// devices and the keep-awake thread, and stops it when the program quits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/keep_awake.h"
#include "bridge/paired_devices.h"
#include "host/ipc.h"
#include "lib/fd.h"
#include "tunnel/events.h"
#include "tunnel/problem.h"
#include "tunnel/slot.h"

namespace quenda::tunnel {

struct SupervisorSetup {
  std::filesystem::path tunnel_bin;  // quenda-tunnel as configured; must be absolute
  std::filesystem::path tor_bin;     // the Tor program handed to it; empty: none
  std::filesystem::path state_dir;   // its state folder
  std::filesystem::path legacy_key;  // "headscale-api-key" in the state folder
  std::filesystem::path mobile_dir;  // the phone page folder, sent as staticDir with net.start
  std::string proxy_secret;          // sent as proxySecret with net.start, on the pipe only
  std::uint16_t bridge_port = 0;     // sent as bridgeUrl with net.start
  pid_t desktop_pid = 0;             // the tunnel program's --parent-pid
  std::optional<bridge::KeepAwakeSender> keep_awake;  // for the phone session notices
  std::shared_ptr<bridge::TunnelHooks> hooks;  // feeds the bridge's copy of the paired devices
  EventSink emit;
  // What the start limit counts with; tests move it.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // The pause before restart attempt `attempt` (0 to 9).
  std::function<std::chrono::milliseconds(int attempt)> restart_delay = default_restart_delay;
  // How long one page call waits for its reply.
  std::chrono::milliseconds call_timeout{30'000};

  // min(2^attempt, 30) s.
  static std::chrono::milliseconds default_restart_delay(int attempt);
};

// How often the tunnel program may be started: kMaxStarts starts in any kStartWindow.
inline constexpr int kMaxStarts = 10;
inline constexpr std::chrono::seconds kStartWindow{600};

class TunnelSupervisor : public std::enable_shared_from_this<TunnelSupervisor> {
 public:
  // Nothing starts here: the child is started by the first call that needs it. Always owned by a
  // shared_ptr, which the output reader watches weakly and the restart thread holds.
  explicit TunnelSupervisor(SupervisorSetup setup = {});
  ~TunnelSupervisor();
  TunnelSupervisor(const TunnelSupervisor&) = delete;
  TunnelSupervisor& operator=(const TunnelSupervisor&) = delete;

  const SupervisorSetup& setup() const { return setup_; }
  bool stopping() const { return stopping_.load(); }

  // The page's tunnel_call: one method of the tunnel program with its arguments (an object),
  // starting the program first when no ready one runs. net.start gets the edge's three settings;
  // the reserved methods are never forwarded. Blocks, up to two reply waits plus a start.
  Outcome call(std::string_view method, host::Json args);

  // The exit's part, once: nothing is started from now on; a running child is asked to shut down,
  // given 5 s to end, then killed and reaped; waiting calls fail with tunnel_stopped, the
  // keep-awake thread forgets every phone session and the page hears "stopped".
  void stop();

  // The process id of the current child while one is connected, ready or not.
  std::optional<int> child_pid() const;
  // Whether a restart thread exists.
  bool restart_pending() const { return restarting_.load(); }

 private:
  struct ChildHandle;
  struct StdinWriter;
  struct Connection {
    std::shared_ptr<std::atomic<bool>> ready;
    std::shared_ptr<StdinWriter> stdin;
    std::shared_ptr<ChildHandle> child;
    std::uint64_t generation = 0;
    int pid = 0;
  };
  using ReplySlot = Slot<Outcome>;
  using HelloSlot = Slot<host::Json>;  // the hello event's data

  // Starts a new child and completes its handshake; the caller holds start_lock_.
  std::optional<RpcProblem> ensure_sidecar();
  std::optional<RpcProblem> check_start_limit();
  std::optional<RpcProblem> handshake(const Connection& connection, HelloSlot::Receiver& hello);
  Outcome request(const Connection& connection, std::string_view method, const host::Json& args,
                  std::chrono::milliseconds timeout);
  void fail_pending_requests(const RpcProblem& problem);
  void schedule_restart();
  void restart_loop();
  void discard_connection(const Connection& connection);
  std::optional<Connection> current_connection() const;
  std::optional<Connection> ready_connection() const;
  void apply_reply_hooks(std::string_view method, const host::Json& result);
  void send_keep_awake(bridge::KeepAwakeNotice notice) const;

  // The output reader of one child, on its own thread until that output ends.
  static void read_output(std::weak_ptr<TunnelSupervisor> weak, HelloSlot::Sender hello,
                          std::shared_ptr<ChildHandle> child, std::uint64_t generation, Fd output);
  // One frame of the reader; false when the line broke the protocol.
  bool route_line(std::string_view line, HelloSlot::Sender& hello);
  void route_event(std::string_view channel, const std::string& name, host::Json data,
                   const std::string& ts);
  void output_ended(std::uint64_t generation, bool was_ready);

  static void kill_child(ChildHandle& child) noexcept;

  SupervisorSetup setup_;
  std::atomic<std::uint64_t> next_request_id_{1};
  std::atomic<std::uint64_t> next_generation_{1};
  mutable std::mutex connection_mutex_;
  std::optional<Connection> connection_;
  std::mutex pending_mutex_;
  std::map<std::uint64_t, ReplySlot::Sender> pending_;
  // Serialises starts and the shutdown; taken before any other lock here.
  std::mutex start_lock_;
  std::mutex start_history_mutex_;
  std::deque<std::chrono::steady_clock::time_point> start_history_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> restarting_{false};
  // Wakes a restart thread that sleeps between attempts when the program quits.
  std::mutex restart_sleep_mutex_;
  std::condition_variable restart_sleep_;
};

}  // namespace quenda::tunnel
