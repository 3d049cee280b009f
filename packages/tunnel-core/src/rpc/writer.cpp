/*
 * Serializes frames into lines and writes them under one mutex, so that frames from several
 * threads do not interleave.
 */
#include "rpc/writer.h"

#include <cerrno>

#include "logx/fd.h"

namespace quenda::tunnel::rpc {

Writer::Writer(int fd, std::function<void()> on_closed)
    : fd_(fd), on_closed_(std::move(on_closed)) {}

void Writer::on_closed(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_closed_ = std::move(callback);
}

bool Writer::write(const Json& frame) {
  // The compact dump escapes line feeds inside strings, so the one appended below is the line's
  // only one.
  std::string line = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    int error = write_all(fd_, line);
    if (error == 0) return true;
    if (error == EPIPE) {
      closed_ = true;
      // Copied under the lock and called after it, so the callback may itself use the writer.
      notify = on_closed_;
    }
  }
  if (notify) notify();
  return false;
}

}  // namespace quenda::tunnel::rpc
