// Reads request lines from the input descriptor. Blocking reads can be interrupted from another
// thread with stop(), so the reading task always ends when the session does.
#pragma once

#include <cstddef>
#include <string>

#include "logx/fd.h"

namespace quenda::tunnel::rpc {

// The longest frame, without its line feed: 256 KiB. A carriage return before the line feed
// counts towards it.
inline constexpr std::size_t max_frame_bytes = 262'144;

struct ReadOutcome {
  enum class Kind { line, failure, end };
  Kind kind = Kind::end;
  std::string text;  // the line (carriage return dropped), or the failure's text
};

class LineReader {
 public:
  // Reads `fd`, which the reader does not own. Throws std::system_error when its wake-up pipe
  // cannot be made.
  explicit LineReader(int fd);

  // The next line, a failure ("empty rpc frame", "rpc frame exceeds 256 KiB or cannot be read:
  // <cause>", the cause being "token too long" for a line past the limit) or the end of input.
  // After stop(), the end of input.
  ReadOutcome next();

  // Makes a blocked or later next() return the end of input. Safe from any thread.
  void stop() noexcept;

 private:
  int fd_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace quenda::tunnel::rpc
