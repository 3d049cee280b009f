// What the terminal manager's parts share: the table of live sessions behind one lock, and the
// manager's core (its options, its failure texts and the table). The session threads, the view
// lease and the state watcher each work on it; nothing outside workspace/terminal includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/runtime.h"
#include "workspace/terminal/manager.h"
#include "workspace/terminal/pty.h"
#include "workspace/terminal/queue.h"

namespace quenda::terminal {

using Clock = TerminalManager::Clock;
using InputQueue = BoundedQueue<std::vector<std::uint8_t>>;

struct Size {
  std::uint16_t cols;
  std::uint16_t rows;
};

struct Session {
  ViewOwner view_owner;
  std::shared_ptr<InputQueue> input;
  TerminalInfo info;
  Clock::time_point started;
  std::optional<Clock::time_point> lease_expiry;
  std::shared_ptr<Master> master;
  std::shared_ptr<Child> child;
  std::shared_ptr<OutputState> output;
  std::optional<Size> desktop_size;
};

struct SessionTable {
  std::mutex mutex;
  std::map<std::uint32_t, Session> sessions;
  std::uint32_t next_id = 0;
  // Here rather than in the manager: the threads that hold only the table honour it.
  std::atomic<bool> shutting_down{false};
  // Whether the view expiry's timer is armed: only while some remote connection holds a view.
  bool view_expiry_armed = false;
};

// The timer that gives expired remote views back (view_lease.cpp).
struct ViewExpiry;

// The size the view goes back to when the desktop takes it: the desktop's last, else the current.
inline Size fallback_size(const Session& session) {
  return session.desktop_size.value_or(Size{session.info.cols, session.info.rows});
}

struct TerminalManager::Core {
  // First, so it goes last: when the options named no executor for timers, theirs runs here.
  std::unique_ptr<host::Runtime> own_timers;
  Options options;
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  ProcessInspector inspector;
  MetricsMemory metrics;
  // Set by start_view_expiry; a remote claim arms its timer.
  std::shared_ptr<ViewExpiry> view_expiry;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  std::string text(std::string_view key, const MessageArgs& args = {}) const {
    return options.translate ? options.translate(key, args) : std::string(key);
  }
  Failure failure(std::string_view key, const MessageArgs& args = {}) const { return Failure{text(key, args)}; }
  Failure session_ended() const { return failure("native.error.sessionEnded"); }

  void emit_views(const std::vector<TerminalView>& views) const {
    if (!options.on_view) return;
    for (const TerminalView& view : views) options.on_view(view);
  }

  // Runs `fn` on session `id` under the table's lock and answers what it answers (an Outcome);
  // a session that is not there answers that it ended.
  template <class Fn>
  auto with_session(std::uint32_t id, Fn&& fn) -> std::invoke_result_t<Fn, Session&> {
    std::lock_guard lock(table->mutex);
    auto found = table->sessions.find(id);
    if (found == table->sessions.end()) return session_ended();
    return std::forward<Fn>(fn)(found->second);
  }
};

}  // namespace quenda::terminal
