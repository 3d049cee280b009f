// Routes the process's standard error into a pipe for the life of the object; a reader thread
// drains the pipe so that writers never block on it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end_ = fds[0];
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t got = 0;
      while ((got = ::read(read_end_, buffer, sizeof buffer)) > 0) {
        {
          std::lock_guard lock(mutex_);
          text_.append(buffer, got);
        }
        grew_.notify_all();
      }
    });
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back and returns everything written to it meanwhile.
  std::string finish() {
    if (reader_.joinable()) {
      ::dup2(saved_stderr_, STDERR_FILENO);  // closes the pipe's last write end
      ::close(saved_stderr_);
      reader_.join();
      ::close(read_end_);
    }
    std::lock_guard lock(mutex_);
    return text_;
  }

  // What was written so far, while the capture goes on.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  // Waits until `part` has been written; false after `patience`.
  bool wait_for(std::string_view part, std::chrono::milliseconds patience = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, patience, [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  int read_end_ = -1;
  int saved_stderr_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable grew_;
  std::string text_;
  std::thread reader_;
};
