// Failures on guarded threads: the panic line names the thread, and only that thread ends.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/panic.h"
#include "lib/stderr_capture.h"

namespace quenda {
namespace {

using namespace std::chrono_literals;

// Checks what a failure on a thread writes to standard error and how far it reaches. A guarded
// thread logs the exception and ends alone, while an exception on a plain thread ends the process,
// so that case runs as a death test. The polling here waits at most 2000 times 5 ms, about ten
// seconds, and then returns the flag as it stands.
bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag.load(); ++i) std::this_thread::sleep_for(5ms);
  return flag.load();
}

TEST(Panic, failing_worker_logs_its_name_and_ends_alone) {
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const Case& c : {Case{"terminais-estado", "terminais-estado"}, Case{"", "sem nome"}}) {
    StderrCapture capture;
    std::atomic<bool> reached{false};
    spawn_guarded_thread(c.name, [&] {
      struct Marker {
        // The destructor runs while the exception unwinds the stack, so the flag proves the body
        // was left by the throw.
        std::atomic<bool>* reached;
        ~Marker() { reached->store(true); }
      } marker{&reached};
      throw std::runtime_error("a fila fechou");
    });
    ASSERT_TRUE(wait_for(reached));
    // The flag can be set before the panic line is written, because unwinding comes before a
    // handler's body; this gives the worker time to finish the line before the capture ends.
    std::this_thread::sleep_for(50ms);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("] panic na thread " + c.shown + ": panicked at "), std::string::npos) << log;
    EXPECT_NE(log.find("panic_test.cpp"), std::string::npos) << log;
    EXPECT_NE(log.find("a fila fechou"), std::string::npos) << log;
  }
  // Still running: the failure ended only the worker.
  SUCCEED();
}

TEST(Panic, uncaught_exception_is_logged_before_the_process_ends) {
  EXPECT_DEATH(
      {
        install_panic_logger();
        std::thread([] { throw std::logic_error("sem saida"); }).join();
      },
      "panic na thread sem nome: uncaught exception:\nsem saida");
}

}  // namespace
}  // namespace quenda
