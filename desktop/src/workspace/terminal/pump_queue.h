// The hand-over from a session's output reader and child waiter to its output pump: the output in
// the order it was read, held in a ring of fixed size, and the child's exit in its place after the
// output that came before it. It closes from either side: once both senders are done the pump
// takes what is left and then hears the end; once the pump is gone every push fails at once.
//
// The reader hands over whatever it read, and the pump takes it in batches of its own size, so
// neither side allocates per piece. The pump is woken only when what it waits for has come: the
// first byte of a batch, a full batch, the exit or the end; a reader that waits for room only when
// the pump takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "workspace/terminal/pty.h"

namespace quenda::terminal {

// The child's end as its waiter saw it; no exit when waiting for the child failed.
struct ExitStatus {
  std::optional<ChildExit> exit;
};

class PumpQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `capacity` bytes of output wait. `senders` push output or the exit.
  PumpQueue(std::size_t capacity, std::size_t senders);
  PumpQueue(const PumpQueue&) = delete;
  PumpQueue& operator=(const PumpQueue&) = delete;

  // Appends `bytes`, waiting for room while the pump is behind. False once the pump is gone.
  bool push_output(std::span<const std::uint8_t> bytes);
  // Puts the exit after all output pushed so far. Never waits.
  void push_exit(ExitStatus status);
  // One sender will push nothing more.
  void sender_done();

  // For the pump. Waits, no later than `deadline` (Clock::time_point::max(): without limit), until
  // at least `bytes` of output wait, the exit is next or every sender is done.
  void wait(std::size_t bytes, Clock::time_point deadline);
  // Moves waiting output to the end of `batch` until it holds `limit` bytes; answers how many.
  std::size_t take_output(std::vector<std::uint8_t>& batch, std::size_t limit);
  // The exit, once all output pushed before it has been taken.
  std::optional<ExitStatus> take_exit();
  // Every sender is done and nothing is left to take.
  bool ended();
  // The pump takes nothing more: waiting and later pushes fail.
  void receiver_done();

 private:
  bool exit_is_next() const { return exit_ && exit_behind_ == 0; }

  std::mutex mutex_;
  std::condition_variable arrived_;  // the pump's
  std::condition_variable room_;     // the reader's
  const std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> ring_;  // left uninitialised: its pages are touched only when used
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::optional<ExitStatus> exit_;
  std::size_t exit_behind_ = 0;  // bytes of output pushed before the exit and not yet taken
  std::size_t senders_;
  bool receiver_gone_ = false;
  std::size_t pump_wants_ = 0;  // the bytes the waiting pump needs; 0 when it is not waiting for output
  bool reader_waits_ = false;
};

}  // namespace quenda::terminal
