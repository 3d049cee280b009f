// Stand-ins for the three sleep inhibitors, since the real services cannot run here: the login
// manager on a private bus playing the system bus, the GNOME session manager and PowerManagement
// on the test's session bus.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/stand_in_service.h"

namespace quenda::testing {

// The login manager answers Inhibit the way logind does: with the write end of a pipe whose read
// end the test keeps, so the test sees the lock end when every copy of the descriptor is closed.
class StandInLogind {
 public:
  using Call = std::array<std::string, 4>;  // what, who, why, mode

  explicit StandInLogind(const std::string& bus_address)
      : service_("org.freedesktop.login1", "/org/freedesktop/login1",
                 "<interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface>",
                 [this](const std::string& method, GVariant* parameters) { return inhibit(method, parameters); },
                 bus_address) {}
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

// The GNOME session manager or PowerManagement: Inhibit hands out cookies counting up from
// `first_cookie` (or never answers, for a service that hangs), and the release method's cookies are
// recorded.
class StandInCookieInhibitor {
 public:
  enum class Kind { gnome, power_management };

  StandInCookieInhibitor(Kind kind, std::uint32_t first_cookie, bool hang = false)
      : kind_(kind),
        next_cookie_(first_cookie),
        hang_(hang),
        service_(kind == Kind::gnome ? "org.gnome.SessionManager" : "org.freedesktop.PowerManagement",
                 kind == Kind::gnome ? "/org/gnome/SessionManager" : "/org/freedesktop/PowerManagement/Inhibit",
                 kind == Kind::gnome
                     ? "<interface name='org.gnome.SessionManager'><method name='Inhibit'>"
                       "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                       "<arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
                       "<method name='Uninhibit'><arg type='u' direction='in'/></method></interface>"
                     : "<interface name='org.freedesktop.PowerManagement.Inhibit'><method name='Inhibit'>"
                       "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='u' direction='out'/>"
                       "</method><method name='UnInhibit'><arg type='u' direction='in'/></method></interface>",
                 [this](const std::string& method, GVariant* parameters) { return answer(method, parameters); }) {}
  StandInCookieInhibitor(const StandInCookieInhibitor&) = delete;
  StandInCookieInhibitor& operator=(const StandInCookieInhibitor&) = delete;

  // The arguments of every Inhibit, printed as GVariant text.
  std::vector<std::string> inhibits() {
    std::lock_guard lock(mutex_);
    return inhibits_;
  }
  std::vector<std::uint32_t> handed_out() {
    std::lock_guard lock(mutex_);
    return handed_out_;
  }
  std::vector<std::uint32_t> released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  StandInService::Answer answer(const std::string& method, GVariant* parameters) {
    const char* release = kind_ == Kind::gnome ? "Uninhibit" : "UnInhibit";
    std::lock_guard lock(mutex_);
    if (method == "Inhibit") {
      gchar* printed = g_variant_print(parameters, FALSE);
      inhibits_.emplace_back(printed);
      g_free(printed);
      if (hang_) return StandInService::Answer::none();
      handed_out_.push_back(next_cookie_);
      return StandInService::Answer::reply(g_variant_new("(u)", next_cookie_++));
    }
    if (method == release) {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      released_.push_back(cookie);
      return StandInService::Answer::reply(nullptr);
    }
    return StandInService::Answer::error("org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  const Kind kind_;
  std::mutex mutex_;
  std::uint32_t next_cookie_;
  const bool hang_;
  std::vector<std::string> inhibits_;
  std::vector<std::uint32_t> handed_out_;
  std::vector<std::uint32_t> released_;
  // Last, so it stops serving before what its handler uses goes.
  StandInService service_;
};

}  // namespace quenda::testing
