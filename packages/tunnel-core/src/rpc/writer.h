// Writes frames to the output descriptor, one whole line at a time.
#pragma once

#include <functional>
#include <mutex>

#include "rpc/frames.h"

namespace quenda::tunnel::rpc {

class Writer {
 public:
  // Writes to `fd`, which the writer does not own. `on_closed` runs once, outside the writer's
  // lock, the first time a write finds the output gone (the reader of the pipe closed it):
  // nothing written after that can arrive, so the session should end.
  explicit Writer(int fd, std::function<void()> on_closed = {});

  // Encodes `frame` (standard JSON escaping, "<", ">" and "&" as they are, bytes that are not
  // UTF-8 as U+FFFD) with its line feed and writes it under the lock. Returns false when the
  // write failed.
  bool write(const Json& frame);

  // Sets the closed-output callback after construction (the session makes it once it exists).
  void on_closed(std::function<void()> callback);

 private:
  std::mutex mutex_;
  int fd_;
  bool closed_ = false;
  std::function<void()> on_closed_;
};

}  // namespace quenda::tunnel::rpc
