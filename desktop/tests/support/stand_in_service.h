// A stand-in for a desktop service on the test's private session bus (the file manager, the
// desktop portal), or on another private bus given by its address: it takes the service's name,
// serves one object with one interface on a thread of its own, records every call with the
// descriptors it carried, and answers as the test says, or never.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenda::testing {

class StandInService {
 public:
  struct Call {
    std::string method;
    GVariant* parameters = nullptr;   // owned by the record
    std::vector<std::string> fd_paths;  // what each descriptor sent with the call names
  };
  // The reply's value (floating or owned; null for an empty reply) with the descriptors it hands
  // over (closed here once sent), or an error name and text, or no answer at all, as a service
  // that hangs gives.
  struct Answer {
    GVariant* value = nullptr;
    std::string error_name;
    std::string error_text;
    std::vector<int> fds;
    bool never = false;

    static Answer reply(GVariant* value, std::vector<int> fds = {}) { return {value, {}, {}, std::move(fds)}; }
    static Answer error(std::string name, std::string text) { return {nullptr, std::move(name), std::move(text), {}}; }
    static Answer none() { return {nullptr, {}, {}, {}, true}; }
  };
  using Handler = std::function<Answer(const std::string& method, GVariant* parameters)>;

  // `interface_xml` is one <interface> element. An empty `bus_address` is the session bus.
  StandInService(std::string name, std::string object_path, std::string interface_xml, Handler handler = {},
                 std::string bus_address = {})
      : name_(std::move(name)), object_path_(std::move(object_path)), xml_("<node>" + interface_xml + "</node>"),
        handler_(std::move(handler)), bus_address_(std::move(bus_address)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_ || failed_; });
    if (failed_) {
      thread_.join();
      throw std::runtime_error("the stand-in " + name_ + " could not take its name");
    }
  }
  ~StandInService() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (Call& call : calls_) g_variant_unref(call.parameters);
  }
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // The calls so far; the parameters stay owned by the service.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInService*>(data);
    Call call{method, g_variant_ref(parameters), {}};
    GDBusMessage* message = g_dbus_method_invocation_get_message(invocation);
    if (GUnixFDList* fds = g_dbus_message_get_unix_fd_list(message)) {
      for (int i = 0; i < g_unix_fd_list_get_length(fds); ++i) {
        const int fd = g_unix_fd_list_get(fds, i, nullptr);
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        call.fd_paths.emplace_back(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        ::close(fd);
      }
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(call);
    }
    const Answer answer = self->handler_ ? self->handler_(method, parameters) : Answer{};
    if (answer.never) {
      self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    } else if (!answer.error_name.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, answer.error_name.c_str(), answer.error_text.c_str());
    } else if (!answer.fds.empty()) {
      GUnixFDList* list = g_unix_fd_list_new();
      for (int fd : answer.fds) {
        g_unix_fd_list_append(list, fd, nullptr);
        ::close(fd);
      }
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, answer.value, list);
      g_object_unref(list);
    } else {
      g_dbus_method_invocation_return_value(invocation, answer.value);
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = bus_address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                                          : g_strdup(bus_address_.c_str());
    GDBusConnection* bus =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address,
                                 static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint object = 0;
    bool owned = false;
    if (bus != nullptr && node != nullptr) {
      object = g_dbus_connection_register_object(bus, object_path_.c_str(), node->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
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
            auto* self = static_cast<StandInService*>(data);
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
    for (GDBusMethodInvocation* invocation : unanswered_) g_object_unref(invocation);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const std::string name_;
  const std::string object_path_;
  const std::string xml_;
  const Handler handler_;
  const std::string bus_address_;
  std::vector<GDBusMethodInvocation*> unanswered_;  // the service thread's alone
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool failed_ = false;
  std::vector<Call> calls_;
};

}  // namespace quenda::testing
