#include "lib/child.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenda {

namespace {

// Through the system call: this C library declares it without C linkage.
int send_pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// The kernel's own form of a signal action, for rt_sigaction.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

}  // namespace

Fd open_pidfd(int pid) noexcept { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))); }

void reset_signals_in_child() noexcept {
  // The system call, not sigaction(): the C library refuses to touch the real-time signals it
  // keeps for itself, and one of those left ignored by whoever started us would reach the program.
  // Dispositions first, then the mask, so no inherited handler runs in between.
  for (int signal = 1; signal < NSIG; ++signal) {
    KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof default_action.mask);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

Child::Child(int pid, Fd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}

Child::~Child() = default;

std::optional<ChildExit> Child::wait() {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ChildExit{static_cast<std::uint32_t>(info.si_status), {}};
  const char* abbreviation = ::sigabbrev_np(info.si_status);
  std::string name = abbreviation ? std::string("SIG") + abbreviation
                                  : "SIG" + std::to_string(info.si_status);
  return ChildExit{128U + static_cast<std::uint32_t>(info.si_status), std::move(name)};
}

bool Child::wait_until(std::chrono::steady_clock::time_point deadline) const {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd_.get(), POLLIN, 0};
    // Slices of at most a minute keep the conversion to poll's int in range.
    const int ready = ::poll(&ended, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && left.count() <= 0) return false;
  }
}

bool Child::signal(int signal) noexcept {
  // The kernel refuses a pidfd whose process has been reaped, so this never reaches a newer
  // process that happens to have the same id.
  return send_pidfd_signal(pidfd_.get(), signal) == 0;
}

}  // namespace quenda
