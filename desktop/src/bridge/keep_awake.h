// Keeping the computer awake while a paired phone is connected. One thread, "quenda-awake", owns
// every sleep inhibitor and does all the D-Bus work; the rest of the program only sends it notices
// over an unbounded channel and never waits for it, except once at exit.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/glib_glue.h"
#include "lib/fd.h"

namespace quenda::bridge {

// The one-slot answer the keep-awake thread gives once it has released everything.
class KeepAwakeConfirmation {
 public:
  void confirm();
  // True when the confirmation came within `limit`.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool confirmed_ = false;
};

namespace keep_awake {
struct SetEnabled {
  bool enabled;  // the saved network.keepAwakeWhilePaired
};
struct SessionOpened {
  std::string device_id;
};
struct SessionClosed {
  std::string device_id;
};
struct DeviceRevoked {
  std::string device_id;
};
struct ForgetAll {};
// Applied by the thread itself when its channel closes.
struct Stop {};
struct StopAndConfirm {
  std::shared_ptr<KeepAwakeConfirmation> confirmation;
};
}  // namespace keep_awake

using KeepAwakeNotice =
    std::variant<keep_awake::SetEnabled, keep_awake::SessionOpened, keep_awake::SessionClosed,
                 keep_awake::DeviceRevoked, keep_awake::ForgetAll, keep_awake::Stop, keep_awake::StopAndConfirm>;

class KeepAwakeChannel;
struct KeepAwakeEnds;
KeepAwakeEnds make_keep_awake_channel();

// The sending end. Copies share one end; the channel closes when the last copy goes.
class KeepAwakeSender {
 public:
  // Queues the notice without waiting; false when the receiving thread has ended.
  bool send(KeepAwakeNotice notice) const;

 private:
  friend KeepAwakeEnds make_keep_awake_channel();
  struct End;
  explicit KeepAwakeSender(std::shared_ptr<End> end) : end_(std::move(end)) {}
  std::shared_ptr<End> end_;
};

// The receiving end, owned by the keep-awake thread.
class KeepAwakeReceiver {
 public:
  KeepAwakeReceiver(KeepAwakeReceiver&&) noexcept = default;
  KeepAwakeReceiver& operator=(KeepAwakeReceiver&&) noexcept = default;
  ~KeepAwakeReceiver();
  // The next notice, waiting as long as it takes; nothing once every sender is gone.
  std::optional<KeepAwakeNotice> next();

 private:
  friend KeepAwakeEnds make_keep_awake_channel();
  explicit KeepAwakeReceiver(std::shared_ptr<KeepAwakeChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<KeepAwakeChannel> channel_;
};

struct KeepAwakeEnds {
  KeepAwakeSender sender;
  KeepAwakeReceiver receiver;
};

// The managed state through which set_preferences and the exit handler reach the thread: no
// sending end when the thread could not be started.
struct KeepAwakeHandle {
  std::optional<KeepAwakeSender> sender;
};

// Queues `notice` when there is a sending end; without one, or once the thread has ended, the
// notice is dropped and nobody is told.
void send_keep_awake_notice(const std::optional<KeepAwakeSender>& sender, KeepAwakeNotice notice);
void send_keep_awake_notice(const KeepAwakeHandle& handle, KeepAwakeNotice notice);

// The exit's last word to the thread: stop, and wait up to `limit` for it to confirm that every
// inhibitor is released. Answers whether the confirmation came.
bool stop_keep_awake(const KeepAwakeHandle& handle, std::chrono::milliseconds limit);

// One inhibitor taken on the session bus, with what releasing it needs.
struct HeldInhibitor {
  host::glib::Object<GDBusConnection> connection;  // shared by the inhibitors taken on it
  std::string destination;
  std::string path;
  std::string interface;
  std::string release_method;  // "Uninhibit" or "UnInhibit"
  std::uint32_t cookie = 0;
};

// Everything the keep-awake thread knows. Only that thread touches it, so it has no lock. Dropping
// it closes what is still held without calling the services.
struct KeepAwakeState {
  explicit KeepAwakeState(bool enabled) : enabled(enabled) {}
  KeepAwakeState(const KeepAwakeState&) = delete;
  KeepAwakeState& operator=(const KeepAwakeState&) = delete;

  std::vector<HeldInhibitor> held;
  Fd logind_lock;  // the login manager's lock lasts while this descriptor is open
  std::map<std::string, std::uint64_t> sessions;  // device id to its open sessions, each above 0
  bool enabled;
  bool stopped = false;
  bool active = false;
};

// Updates the state for one notice, then takes or releases the inhibitors to match: they are wanted
// while enabled, not stopped and some phone has a session open.
void apply_keep_awake_notice(KeepAwakeState& state, const KeepAwakeNotice& notice);

// Tries the login manager, the GNOME session manager and PowerManagement in that order; one
// success is enough. Each call waits at most 5 s for its service. Answers the failures joined by
// "; " when none of them worked.
std::optional<std::string> inhibit_sleep(KeepAwakeState& state);

// Closes the login manager's lock and calls the release method of every held inhibitor, each call
// waiting at most 5 s.
void release_inhibitors(KeepAwakeState& state);

// The body of "quenda-awake": applies notices until its channel closes or it is told to stop.
void keep_awake_worker(KeepAwakeReceiver receiver, bool enabled);

}  // namespace quenda::bridge
