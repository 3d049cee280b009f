// Network namespaces the reachability tests make for themselves: the calling thread moves into a
// fresh one (the desktop's), and further ones are held by child processes that end, with their
// namespace, when the holder is destroyed. Nothing here touches the machine's own interfaces.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quenda::tunnel::testing::netns {

// Moves the calling thread, and the threads and processes it starts from now on, into a new
// empty network namespace with its loopback interface up. Returns "" on success, else what is
// missing to make one, for the test's skip line.
std::string enter_fresh();

// Runs `argv` (found on PATH) and waits for it; throws std::runtime_error with the command and
// its output when it fails.
void run(const std::vector<std::string>& argv);

// A process started with posix_spawn, killed and reaped when destroyed.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with its output going to `log_path`.
Child spawn(const std::vector<std::string>& argv, const std::string& log_path);

// A child process sitting in a network namespace of its own, with its loopback interface up.
class Holder {
 public:
  Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return child_.pid(); }
  // `argv` run inside the namespace.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;
  void run(const std::vector<std::string>& argv) const { netns::run(inside(argv)); }

 private:
  Child child_;
};

// A veth pair: `here` in the calling thread's namespace, `there` moved into `holder`'s, both up.
void veth(const std::string& here, const Holder& holder, const std::string& there);

}  // namespace quenda::tunnel::testing::netns
