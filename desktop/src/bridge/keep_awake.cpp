/*
 * Keeps the computer awake over D-Bus while the setting is on and at least one phone session is
 * open. Senders push notices into a queue guarded by a mutex; the worker takes them one by one,
 * updates its KeepAwakeState and lets reconcile take or give back the inhibitors when what is
 * wanted differs from what is held. That state is local to the worker, so its blocking D-Bus calls
 * hold up no sender. The worker ends on StopAndConfirm, or once the last sender is gone and the
 * queue is drained, and gives the inhibitors back first either way.
 */
#include "bridge/keep_awake.h"

#include <gio/gunixfdlist.h>

#include <cstdlib>
#include <deque>

#include "lib/log.h"

namespace quenda::bridge {

namespace {

constexpr const char* kReason = "Quenda com celular conectado";
constexpr const char* kSystemBusDefault = "unix:path=/var/run/dbus/system_bus_socket";
// How long one call may wait for its service, so that a service that hangs holds this thread (and
// the exit that waits for it) only so long.
constexpr gint kCallLimitMs = 5000;

// Joins one lambda per notice type into a single visitor; a notice type without a lambda fails to
// build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using Connection = host::glib::Object<GDBusConnection>;

// A connection of our own, not the process-wide shared one: it closes with its last inhibitor.
Connection open_bus(const std::string& address, std::string* failure) {
  host::glib::Error error;
  // The first flag does the client's side of authentication, the second registers with the message
  // bus, which routes no calls for a connection that has not said hello.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  if (connection == nullptr) *failure = error.message();
  return Connection::adopt(connection);
}

std::string system_bus_address() {
  const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return configured != nullptr ? configured : kSystemBusDefault;
}

std::optional<std::string> session_bus_address(std::string* failure) {
  host::glib::Error error;
  host::glib::String address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (address.get() == nullptr) {
    *failure = error.message();
    return std::nullopt;
  }
  return address.str();
}

// The login manager's lock: the descriptor of its reply, or the failure text.
Fd take_logind_lock(GDBusConnection* bus, std::string* failure) {
  host::glib::Error error;
  GUnixFDList* returned = nullptr;
  // logind holds the lock for as long as the returned descriptor stays open, so the caller must
  // keep it. The lock covers "idle" alone.
  host::glib::Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Quenda", kReason, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallLimitMs, nullptr, &returned, nullptr, error.out()));
  // Adopted before the reply is checked, so the list is freed on every path.
  auto fds = host::glib::Object<GUnixFDList>::adopt(returned);
  if (!reply) {
    *failure = error.message();
    return Fd();
  }
  // The "h" in the reply is an index into the descriptor list, not a descriptor.
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  if (!fds) {
    *failure = "a resposta não trouxe o descritor da trava";
    return Fd();
  }
  // The list hands out a duplicate, which Fd owns; the list closes its own copy when it goes.
  Fd lock(g_unix_fd_list_get(fds.get(), index, error.out()));
  if (!lock) *failure = error.message();
  return lock;
}

// Calls an Inhibit that answers with a number to be given back on release. The call consumes the
// floating `arguments`, so callers free nothing. An optional carries the cookie, so 0 still counts
// as success.
std::optional<std::uint32_t> call_for_cookie(GDBusConnection* bus, const char* destination, const char* path,
                                             const char* interface, GVariant* arguments, std::string* failure) {
  host::glib::Error error;
  host::glib::Variant reply(g_dbus_connection_call_sync(bus, destination, path, interface, "Inhibit", arguments,
                                                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs,
                                                         nullptr, error.out()));
  if (!reply) {
    *failure = error.message();
    return std::nullopt;
  }
  guint32 cookie = 0;
  g_variant_get(reply.get(), "(u)", &cookie);
  return cookie;
}

bool wanted(const KeepAwakeState& state) { return state.enabled && !state.stopped && !state.sessions.empty(); }

// Acts only on a change: with two sessions open, the first takes the inhibitors, the second does
// nothing, and only the close of the last gives them back. After a failure `active` stays false,
// so the next notice tries again if they are still wanted.
void reconcile(KeepAwakeState& state) {
  if (wanted(state) && !state.active) {
    if (auto failure = inhibit_sleep(state)) {
      log_line("vigília indisponível: " + *failure);
    } else {
      state.active = true;
      log_line("vigília ativa: celular conectado");
    }
  } else if (!wanted(state) && state.active) {
    release_inhibitors(state);
    state.active = false;
    log_line("vigília liberada");
  }
}

}  // namespace

// -- Channel ----------------------------------------------------------------------------------

class KeepAwakeChannel {
 public:
  // False once the receiver is gone, as nothing would read the notice.
  bool push(KeepAwakeNotice notice) {
    std::lock_guard lock(mutex_);
    if (!receiving_) return false;
    queue_.push_back(std::move(notice));
    ready_.notify_one();
    return true;
  }
  // Blocks until there is a notice or no sender is left. Notices queued before the senders went
  // are still handed out; nullopt comes only after them.
  std::optional<KeepAwakeNotice> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty() || !sending_; });
    if (queue_.empty()) return std::nullopt;
    KeepAwakeNotice notice = std::move(queue_.front());
    queue_.pop_front();
    return notice;
  }
  void close_sending() {
    std::lock_guard lock(mutex_);
    sending_ = false;
    ready_.notify_one();
  }
  void close_receiving() {
    std::lock_guard lock(mutex_);
    receiving_ = false;
    // A StopAndConfirm dropped here is never confirmed, so its waiter runs to its time limit.
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<KeepAwakeNotice> queue_;
  bool sending_ = true;
  bool receiving_ = true;
};

// Shared by the senders of one channel; its destructor closes the sending side when the last of
// them goes. It cannot be copied, since a copy that died early would close the channel for the
// rest.
struct KeepAwakeSender::End {
  explicit End(std::shared_ptr<KeepAwakeChannel> channel) : channel(std::move(channel)) {}
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  ~End() { channel->close_sending(); }
  std::shared_ptr<KeepAwakeChannel> channel;
};

bool KeepAwakeSender::send(KeepAwakeNotice notice) const { return end_->channel->push(std::move(notice)); }

KeepAwakeReceiver::~KeepAwakeReceiver() {
  // A moved-from shared_ptr is empty, so a receiver left that way must not close the channel its
  // new owner reads.
  if (channel_) channel_->close_receiving();
}

std::optional<KeepAwakeNotice> KeepAwakeReceiver::next() { return channel_->pop(); }

KeepAwakeEnds make_keep_awake_channel() {
  auto channel = std::make_shared<KeepAwakeChannel>();
  return {KeepAwakeSender(std::make_shared<KeepAwakeSender::End>(channel)), KeepAwakeReceiver(channel)};
}

void KeepAwakeConfirmation::confirm() {
  std::lock_guard lock(mutex_);
  // The flag stays set, so a confirmation that comes before the wait is not lost.
  confirmed_ = true;
  done_.notify_all();
}

bool KeepAwakeConfirmation::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, limit, [this] { return confirmed_; });
}

// Without a sender, or after the worker has ended, the notice is dropped silently.
void send_keep_awake_notice(const std::optional<KeepAwakeSender>& sender, KeepAwakeNotice notice) {
  if (sender) sender->send(std::move(notice));
}

void send_keep_awake_notice(const KeepAwakeHandle& handle, KeepAwakeNotice notice) {
  send_keep_awake_notice(handle.sender, std::move(notice));
}

// True only when the worker confirmed within `limit`. Releasing two cookies may take up to 5
// seconds each, so a shorter limit can give false while the release still goes on. Shared
// ownership keeps the confirmation alive for a worker that confirms after the wait gave up.
bool stop_keep_awake(const KeepAwakeHandle& handle, std::chrono::milliseconds limit) {
  if (!handle.sender) return false;
  auto confirmation = std::make_shared<KeepAwakeConfirmation>();
  if (!handle.sender->send(keep_awake::StopAndConfirm{confirmation})) return false;
  return confirmation->wait_for(limit);
}

// -- The inhibitors ---------------------------------------------------------------------------

std::optional<std::string> inhibit_sleep(KeepAwakeState& state) {
  std::vector<std::string> errors;
  std::string failure;

  // The system connection may close at the end of this chain, because the lock depends on its
  // descriptor alone.
  if (Connection system = open_bus(system_bus_address(), &failure); !system) {
    errors.push_back("logind: " + failure);
  } else if (Fd lock = take_logind_lock(system.get(), &failure); !lock) {
    errors.push_back("logind: " + failure);
  } else {
    state.logind_lock = std::move(lock);
  }

  Connection session;
  if (auto address = session_bus_address(&failure)) session = open_bus(*address, &failure);
  if (!session) {
    errors.push_back("sessão D-Bus: " + failure);
  } else {
    if (auto cookie = call_for_cookie(session.get(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                      "org.gnome.SessionManager",
                                      g_variant_new("(susu)", "br.com.halvert.quenda", 0u, kReason, 4u), &failure)) {
      // Each entry keeps a reference to the session connection: the cookie must be given back over
      // it, and it has to stay open until then.
      state.held.push_back({session, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                            "org.gnome.SessionManager", "Uninhibit", *cookie});
    } else {
      errors.push_back("GNOME: " + failure);
    }
    if (auto cookie = call_for_cookie(session.get(), "org.freedesktop.PowerManagement",
                                      "/org/freedesktop/PowerManagement/Inhibit",
                                      "org.freedesktop.PowerManagement.Inhibit",
                                      g_variant_new("(ss)", "Quenda", kReason), &failure)) {
      state.held.push_back({session, "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                            "org.freedesktop.PowerManagement.Inhibit", "UnInhibit", *cookie});
    } else {
      errors.push_back("PowerManagement: " + failure);
    }
  }

  // One inhibitor is enough for success, and the errors of the others are then dropped. The joined
  // text is returned only when all of them failed.
  if (state.logind_lock || !state.held.empty()) return std::nullopt;
  std::string joined;
  for (const auto& error : errors) joined += (joined.empty() ? "" : "; ") + error;
  return joined;
}

void release_inhibitors(KeepAwakeState& state) {
  // Closing the descriptor is what releases logind's lock.
  state.logind_lock = Fd();
  for (const HeldInhibitor& held : state.held) {
    // The outcome is ignored: a service that fails or times out does not keep the next one from
    // being released, and its cookie is forgotten all the same.
    host::glib::Variant released(g_dbus_connection_call_sync(
        held.connection.get(), held.destination.c_str(), held.path.c_str(), held.interface.c_str(),
        held.release_method.c_str(), g_variant_new("(u)", held.cookie), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kCallLimitMs, nullptr, nullptr));
  }
  state.held.clear();
}

// -- The thread -------------------------------------------------------------------------------

void apply_keep_awake_notice(KeepAwakeState& state, const KeepAwakeNotice& notice) {
  // Stopping is final: later notices change nothing, so a late SetEnabled cannot take the
  // inhibitors again.
  if (!state.stopped) {
    std::visit(Overloaded{
                   [&](const keep_awake::SetEnabled& n) { state.enabled = n.enabled; },
                   [&](const keep_awake::SessionOpened& n) { ++state.sessions[n.device_id]; },
                   [&](const keep_awake::SessionClosed& n) {
                     // Sessions are counted per device: of two, the first close leaves 1 and the
                     // second erases the entry. No entry stays at zero, since wanted only asks
                     // whether the map is empty. A close that arrives after its device was revoked
                     // finds nothing and is ignored.
                     auto it = state.sessions.find(n.device_id);
                     if (it != state.sessions.end() && --it->second == 0) state.sessions.erase(it);
                   },
                   [&](const keep_awake::DeviceRevoked& n) { state.sessions.erase(n.device_id); },
                   [&](const keep_awake::ForgetAll&) { state.sessions.clear(); },
                   [&](const keep_awake::Stop&) {
                     state.stopped = true;
                     state.sessions.clear();
                   },
                   [&](const keep_awake::StopAndConfirm&) {
                     state.stopped = true;
                     state.sessions.clear();
                   },
               },
               notice);
  }
  reconcile(state);
}

// A plain Stop releases the inhibitors but leaves the loop reading; only the two returns below end
// it.
void keep_awake_worker(KeepAwakeReceiver receiver, bool enabled) {
  KeepAwakeState state(enabled);
  for (;;) {
    auto notice = receiver.next();
    if (!notice) {
      apply_keep_awake_notice(state, keep_awake::Stop{});
      return;
    }
    if (auto* stop = std::get_if<keep_awake::StopAndConfirm>(&*notice)) {
      // Must come before confirm, so that the waiter learns of the stop only after the release
      // calls have returned.
      apply_keep_awake_notice(state, keep_awake::Stop{});
      stop->confirmation->confirm();
      return;
    }
    apply_keep_awake_notice(state, *notice);
  }
}

}  // namespace quenda::bridge
