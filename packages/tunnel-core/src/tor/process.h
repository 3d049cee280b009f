// The Tor program as a child process. The child is held by its pidfd, never by its pid: it is
// signalled through that handle and only until it has been waited for, so a signal can never
// reach another process that was given the same pid later.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/signal.h"

namespace quenda::tunnel::tor {

struct ProcessOptions {
  std::string executable;              // absolute path; the child runs in its folder
  std::vector<std::string> arguments;  // after the program name
  // Puts the executable's folder first in the child's LD_LIBRARY_PATH, for the libraries
  // shipped beside it; otherwise the environment is passed on unchanged.
  bool libraries_beside = false;
  // Receives the child's standard output and standard error as they come; may be empty.
  std::function<void(std::string_view)> output;
};

// The environment for the child: `environment` without its LD_LIBRARY_PATH entries, then one
// LD_LIBRARY_PATH of `folder`, followed by ":" and the last non-empty previous value.
std::vector<std::string> environment_with_libraries(const std::vector<std::string>& environment,
                                                    const std::string& folder);

class Process : public std::enable_shared_from_this<Process> {
 public:
  // Starts the child; throws std::runtime_error with the failing step.
  static std::shared_ptr<Process> spawn(boost::asio::any_io_executor executor,
                                        ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Completes once the child has been waited for and its output has been read to the end, or
  // 2 s after it was waited for, whichever comes first.
  boost::asio::awaitable<void> wait();
  bool exited() const { return exited_.is_set(); }
  // "tor exited" for a clean exit, "tor exited: exit status N" or "tor exited: signal N";
  // empty while the child runs.
  std::string exit_error() const;
  int exit_code() const;  // the exit status, -1 for a signal or while running

  // Sends SIGKILL (or `signal`) through the pidfd while the child has not been waited for.
  void kill(int signal = 9);

 private:
  Process(boost::asio::any_io_executor executor, ProcessOptions options);
  boost::asio::awaitable<void> reap();
  boost::asio::awaitable<void> pump();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  ProcessOptions options_;
  boost::asio::posix::stream_descriptor pidfd_;   // on strand_
  boost::asio::posix::stream_descriptor output_;  // on strand_
  async::Signal output_ended_;
  async::Signal exited_;

  mutable std::mutex mutex_;  // guards the two below and the pidfd's number for kill()
  bool reaped_ = false;
  int status_code_ = 0;  // CLD_EXITED: exit status; else the signal
  bool by_signal_ = false;
  int pidfd_number_ = -1;
};

}  // namespace quenda::tunnel::tor
