// A stand-in for the login manager on the test's private bus, since a real logind cannot run here.
// It answers Inhibit the way logind does: with the write end of a pipe whose read end the test
// keeps, so the test sees the lock end when every copy of the descriptor is closed.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "support/stand_in_service.h"

namespace quenda::testing {

class StandInLogind {
 public:
  using Call = std::array<std::string, 4>;  // what, who, why, mode

  StandInLogind()
      : service_("org.freedesktop.login1", "/org/freedesktop/login1",
                 "<interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface>",
                 [this](const std::string& method, GVariant* parameters) { return inhibit(method, parameters); }) {}
  ~StandInLogind() {
    std::lock_guard lock(mutex_);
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
  StandInService::Answer inhibit(const std::string& method, GVariant* parameters) {
    if (method != "Inhibit") return StandInService::Answer::error("org.freedesktop.DBus.Error.UnknownMethod", method);
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return StandInService::Answer::error("org.freedesktop.DBus.Error.Failed", "pipe");
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({what, who, why, mode});
      read_ends_.push_back(fds[0]);
    }
    return StandInService::Answer::reply(g_variant_new("(h)", 0), {fds[1]});
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<int> read_ends_;
  // Last, so it stops serving before what its handler uses goes.
  StandInService service_;
};

}  // namespace quenda::testing
