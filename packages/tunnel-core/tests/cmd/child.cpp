/*
 * Runs the program with its standard streams on pipes and lets a test talk to it under time
 * limits. Output collects in pending_ until a line feed completes a line, while standard error is
 * gathered in error_text_ from inside both waiting loops, so that a full error pipe does not stall
 * the child. Once the exit is reaped, status_ holds its code, which later waits return and which
 * tells the destructor that nothing is left to kill.
 */
#include "cmd/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern "C" char** environ;

namespace quenda::tunnel::testing {

namespace {

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int ends[2];
  // Without close-on-exec the child would also inherit the write end of its own input and never
  // see that input end. The dup2 copies made for it do not carry the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, SIGKILL is 9 and gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& args) {
  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  std::vector<std::string> words{QUENDA_TUNNEL_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of words, which must stay unchanged until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // posix_spawn returns the error number instead of setting errno.
  int failed = ::posix_spawn(&pid_, QUENDA_TUNNEL_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start quenda-tunnel");
  // Only the parent's ends are kept; the child's ends close on return, so the output can reach its
  // end when the child exits.
  input_ = std::move(in_write);
  output_ = std::move(out_read);
  errors_ = std::move(err_read);
  ::fcntl(errors_.get(), F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // A reaped pid may already belong to another process, so it is not signalled again.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool Child::send(const std::string& bytes) { return input_ && write_all(input_.get(), bytes) == 0; }

std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines are served before the deadline is checked, so one read holding several lines
    // feeds several calls.
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string text = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return text;
    }
    drain_errors();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !output_) return std::nullopt;
    pollfd watched{output_.get(), POLLIN, 0};
    // With 250 ms left this waits at most 100 ms, then drains standard error again; with 30 ms
    // left it waits 30.
    int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
    // Text after the last line feed stays in pending_ and is not returned.
    if (got <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

void Child::drain_errors() {
  if (!errors_) return;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(errors_.get(), chunk, sizeof chunk);
    // The descriptor is non-blocking, so an empty pipe ends the loop just as the end of the stream
    // does.
    if (got <= 0) return;
    error_text_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    drain_errors();
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = exit_code(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Picks up what the child wrote between the last drain and its exit.
  drain_errors();
  return status_;
}

std::string Child::error_output() {
  drain_errors();
  return error_text_;
}

pid_t spawn_sleeper() {
  pid_t pid = 0;
  std::string sleep = "/bin/sleep";
  std::string seconds = "600";
  char* argv[] = {sleep.data(), seconds.data(), nullptr};
  if (::posix_spawn(&pid, sleep.c_str(), nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start sleep");
  }
  return pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait before the child is reaped, so it is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Finished run_to_end(const std::vector<std::string>& args) {
  Child child(args);
  child.close_input();
  Finished finished;
  while (auto line = child.line()) finished.output += *line + "\n";
  // Follows the output loop because wait() does not read standard output, and a child blocked on a
  // full pipe would not exit.
  finished.code = child.wait().value_or(-1);
  finished.errors = child.error_output();
  return finished;
}

}  // namespace quenda::tunnel::testing
