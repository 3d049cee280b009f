// A stand-in for the login manager on the test's private bus, since a real logind cannot run here.
// It answers Inhibit the way logind does: with the write end of a pipe whose read end the test
// keeps, so the test sees the lock end when every copy of the descriptor is closed.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenda::testing {

class StandInLogind {
 public:
  using Call = std::array<std::string, 4>;  // what, who, why, mode

  StandInLogind() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_ || failed_; });
    if (failed_) {
      thread_.join();
      throw std::runtime_error("the stand-in login manager could not take its name");
    }
  }
  ~StandInLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (int fd : read_ends_) ::close(fd);
  }
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The read ends of every lock handed out, oldest first.
  std::vector<int> locks() {
    std::lock_guard lock(mutex_);
    return read_ends_;
  }
  // Every copy of that lock's descriptor is closed.
  static bool released(int read_end) {
    pollfd fd{read_end, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLHUP) != 0;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInLogind*>(data);
    if (std::string(method) != "Inhibit") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    g_unix_fd_list_append(list, fds[1], nullptr);
    ::close(fds[1]);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({what, who, why, mode});
      self->read_ends_.push_back(fds[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address,
                                 static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint object = 0;
    bool owned = false;
    if (bus != nullptr) {
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, nullptr);
      if (reply != nullptr) {
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        owned = outcome == 1;
        g_variant_unref(reply);
      }
    }
    loop_ = g_main_loop_new(context, FALSE);
    if (owned) {
      // Ready only once the loop runs, so a quit from the destructor cannot come before it.
      GSource* started = g_idle_source_new();
      g_source_set_callback(
          started,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<StandInLogind*>(data);
            std::lock_guard lock(self->mutex_);
            self->ready_ = true;
            self->changed_.notify_all();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(started, context);
      g_source_unref(started);
      g_main_loop_run(loop_);
    } else {
      std::lock_guard lock(mutex_);
      failed_ = true;
      changed_.notify_all();
    }
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool failed_ = false;
  std::vector<Call> calls_;
  std::vector<int> read_ends_;
};

}  // namespace quenda::testing
