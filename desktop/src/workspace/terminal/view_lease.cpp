// The view lease of the terminal manager: who sizes each session's terminal (the desktop, or one
// remote connection for 45 s at a time), and the timer that gives expired remote views back.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "lib/guarded.h"
#include "workspace/terminal/session_table.h"

namespace quenda::terminal {

namespace {

constexpr std::chrono::milliseconds kExpiryPeriod{250};
constexpr std::uint16_t kMinCols = 2, kMaxCols = 500;
constexpr std::uint16_t kMinRows = 1, kMaxRows = 300;

bool size_in_range(std::uint16_t cols, std::uint16_t rows) {
  return cols >= kMinCols && cols <= kMaxCols && rows >= kMinRows && rows <= kMaxRows;
}

// Resizes the terminal and records the new view. None, changing nothing, when the terminal
// refuses the size.
std::optional<TerminalView> apply_view_lease(Session& session, ViewOwner owner, Size size,
                                             bool new_lease, Clock::time_point now) {
  if (!session.master->resize(size.cols, size.rows)) return std::nullopt;
  TerminalView& view = session.info.view;
  if (new_lease) ++view.lease_id;
  ++view.revision;
  view.cols = size.cols;
  view.rows = size.rows;
  view.remote = owner.remote;
  session.info.cols = size.cols;
  session.info.rows = size.rows;
  session.view_owner = owner;
  session.lease_expiry = owner.remote ? std::optional(now + kRemoteLease) : std::nullopt;
  return view;
}

bool lease_is_valid(Session& session, ViewOwner owner, std::uint64_t lease_id,
                    Clock::time_point now) {
  return session.view_owner == owner && session.info.view.lease_id == lease_id &&
         (!session.lease_expiry || *session.lease_expiry > now) &&
         session.output->is_subscriber(owner);
}

// The view back with the desktop when `owner` holds it and no longer consumes the output.
std::optional<TerminalView> revert_view_to_desktop(Session& session, ViewOwner owner,
                                                   Clock::time_point now) {
  if (session.view_owner != owner || session.output->is_subscriber(owner)) return std::nullopt;
  return apply_view_lease(session, ViewOwner::desktop(), fallback_size(session), true, now);
}

struct ExpiryPass {
  std::vector<TerminalView> returned;
  bool remote_left = false;
};

// One pass of the expiry: every remote view whose lease ran out, or whose connection no longer
// consumes the output, goes back to the desktop. Whether the timer stays armed (some remote view
// is left) is decided under the table's lock, so a claim made meanwhile is never missed.
ExpiryPass expire_terminal_views(SessionTable& table, Clock::time_point now) {
  ExpiryPass pass;
  std::lock_guard lock(table.mutex);
  for (auto& [id, session] : table.sessions) {
    if (!session.view_owner.remote) continue;
    bool expired = session.lease_expiry && *session.lease_expiry <= now;
    if (expired || !session.output->is_subscriber(session.view_owner)) {
      if (auto view = apply_view_lease(session, ViewOwner::desktop(), fallback_size(session), true, now)) {
        pass.returned.push_back(*view);
      }
    }
    pass.remote_left = pass.remote_left || session.view_owner.remote;
  }
  table.view_expiry_armed = pass.remote_left;
  return pass;
}

}  // namespace

// The expiry's timer: a pass every 250 ms while a remote connection holds some view, and none
// while only the desktop does (its lease never runs out), so idle terminals wake nobody. Each
// arming makes a timer that only its pending wait holds, so the manager, which holds this, never
// outlives a timer it owns on an executor that is gone.
struct ViewExpiry {
  std::weak_ptr<SessionTable> table;
  std::function<void(const TerminalView&)> on_view;
  std::function<Clock::time_point()> now;
  boost::asio::any_io_executor executor;

  // Arms the timer unless it is armed: only one party schedules it at a time.
  static void wake(const std::shared_ptr<ViewExpiry>& expiry) {
    std::shared_ptr<SessionTable> table = expiry->table.lock();
    if (!table) return;
    {
      std::lock_guard lock(table->mutex);
      if (table->view_expiry_armed) return;
      table->view_expiry_armed = true;
    }
    schedule(expiry, std::make_shared<boost::asio::steady_timer>(expiry->executor));
  }

  static void schedule(const std::shared_ptr<ViewExpiry>& expiry, const std::shared_ptr<boost::asio::steady_timer>& timer) {
    timer->expires_after(kExpiryPeriod);
    timer->async_wait([expiry, timer](const boost::system::error_code& error) {
      if (error) return;
      ExpiryPass pass;
      {
        std::shared_ptr<SessionTable> table = expiry->table.lock();
        if (!table) return;
        pass = expire_terminal_views(*table, expiry->now ? expiry->now() : Clock::now());
      }
      if (expiry->on_view) {
        for (const TerminalView& view : pass.returned) {
          guarded("[terminais] o aviso de uma vista", [&] { expiry->on_view(view); });
        }
      }
      // Disarmed by the pass, the timer is another party's to arm again.
      if (pass.remote_left) schedule(expiry, timer);
    });
  }
};

Outcome<TerminalView> TerminalManager::claim_view(std::uint32_t id, ViewOwner owner, std::uint16_t cols,
                                                  std::uint16_t rows) {
  if (!size_in_range(cols, rows)) return core_->failure("native.error.terminalSize");
  Outcome<TerminalView> claimed = core_->with_session(id, [&](Session& session) -> Outcome<TerminalView> {
    if (!session.output->is_subscriber(owner)) return core_->failure("native.error.subscribeBeforeControl");
    std::optional<TerminalView> applied = apply_view_lease(session, owner, {cols, rows}, true, core_->now());
    if (!applied) return core_->failure("native.error.terminalResize");
    if (!owner.remote) session.desktop_size = Size{cols, rows};
    return *applied;
  });
  if (claimed.ok()) {
    if (owner.remote && core_->view_expiry) ViewExpiry::wake(core_->view_expiry);
    core_->emit_views({claimed.value()});
  }
  return claimed;
}

Outcome<TerminalView> TerminalManager::renew_view(std::uint32_t id, ViewOwner owner, std::uint64_t lease_id,
                                                  std::uint16_t cols, std::uint16_t rows) {
  if (!size_in_range(cols, rows)) return core_->failure("native.error.terminalSize");
  Outcome<TerminalView> renewed = core_->with_session(id, [&](Session& session) -> Outcome<TerminalView> {
    Clock::time_point now = core_->now();
    if (!lease_is_valid(session, owner, lease_id, now)) return core_->failure("native.error.controlExpired");
    std::optional<TerminalView> applied = apply_view_lease(session, owner, {cols, rows}, false, now);
    if (!applied) return core_->failure("native.error.terminalResize");
    if (!owner.remote) session.desktop_size = Size{cols, rows};
    return *applied;
  });
  if (renewed.ok()) core_->emit_views({renewed.value()});
  return renewed;
}

Outcome<TerminalView> TerminalManager::release_view(std::uint32_t id, ViewOwner owner, std::uint64_t lease_id) {
  Outcome<TerminalView> released = core_->with_session(id, [&](Session& session) -> Outcome<TerminalView> {
    Clock::time_point now = core_->now();
    if (!lease_is_valid(session, owner, lease_id, now)) return core_->failure("native.error.controlExpired");
    std::optional<TerminalView> applied =
        apply_view_lease(session, ViewOwner::desktop(), fallback_size(session), true, now);
    if (!applied) return core_->failure("native.error.terminalResize");
    return *applied;
  });
  if (released.ok()) core_->emit_views({released.value()});
  return released;
}

Outcome<Done> TerminalManager::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  // The view to announce, when the desktop's new size was applied now.
  Outcome<std::optional<TerminalView>> resized =
      core_->with_session(id, [&](Session& session) -> Outcome<std::optional<TerminalView>> {
        Size size{std::min(std::max(cols, kMinCols), kMaxCols), rows == 0 ? kMinRows : std::min(rows, kMaxRows)};
        session.desktop_size = size;
        if (session.view_owner.remote) return std::optional<TerminalView>();
        if (size.cols == session.info.cols && size.rows == session.info.rows) return std::optional<TerminalView>();
        std::optional<TerminalView> applied =
            apply_view_lease(session, ViewOwner::desktop(), size, false, core_->now());
        if (!applied) return core_->failure("native.error.terminalResize");
        return applied;
      });
  if (!resized.ok()) return Failure{resized.error()};
  if (resized.value()) core_->emit_views({*resized.value()});
  return Done{};
}

void TerminalManager::release_remote_views(std::uint64_t connection) {
  std::vector<TerminalView> views;
  {
    std::lock_guard lock(core_->table->mutex);
    Clock::time_point now = core_->now();
    for (auto& [id, session] : core_->table->sessions) {
      if (auto view = revert_view_to_desktop(session, ViewOwner::remote_connection(connection), now)) {
        views.push_back(*view);
      }
    }
  }
  core_->emit_views(views);
}

void TerminalManager::start_view_expiry() {
  if (core_->view_expiry) return;
  core_->view_expiry = std::make_shared<ViewExpiry>(
      ViewExpiry{core_->table, core_->options.on_view, core_->options.now, core_->options.timers});
  // A first pass, for a remote view claimed before the timer was there.
  ViewExpiry::wake(core_->view_expiry);
}

}  // namespace quenda::terminal
