// Secrets from the random source when the source fails: the kernel itself is made to fail
// getrandom for one thread (a seccomp filter), so the real call sees the real error. A lasting
// failure once kept the window's token loop spinning forever.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "host/nonce.h"

namespace {

using namespace std::chrono_literals;

// From here on getrandom fails with `error` on the calling thread (and threads it starts).
void fail_getrandom_on_this_thread(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot install the seccomp filter");
  }
}

// What `draw` did on a thread whose getrandom fails with `error`: the error code it threw, or -1
// when it answered. Nothing when it did not end within the deadline.
std::optional<int> draw_with_failing_source(int error, const std::function<std::string()>& draw) {
  auto outcome = std::make_shared<std::promise<int>>();
  std::future<int> ended = outcome->get_future();
  std::thread([error, draw, outcome] {
    try {
      fail_getrandom_on_this_thread(error);
    } catch (const std::system_error& e) {
      ADD_FAILURE() << e.what();
      outcome->set_value(-2);
      return;
    }
    try {
      draw();
      outcome->set_value(-1);
    } catch (const std::system_error& e) {
      outcome->set_value(e.code().value());
    }
  }).detach();
  if (ended.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

TEST(RandomSource, a_lasting_failure_is_an_error_and_never_an_endless_wait) {
  const std::pair<const char*, std::function<std::string()>> draws[] = {
      {"call token", host::make_call_token}, {"response nonce", host::make_response_nonce}};
  // No such call, refused, and interrupted on every try.
  for (int error : {ENOSYS, EPERM, EINTR}) {
    for (const auto& [what, draw] : draws) {
      std::optional<int> thrown = draw_with_failing_source(error, draw);
      ASSERT_TRUE(thrown.has_value()) << what << " kept waiting on a source failing with " << std::strerror(error);
      EXPECT_EQ(*thrown, error) << what;
    }
  }
}

}  // namespace
