/*
 * Types one line into a shell on a fresh pty and reads the master on the calling thread, counting
 * marker bytes to find where the file begins and ends. Only bytes between the second and third
 * marker are summed and timed. A guard thread interrupts the master once the limit has passed,
 * which is what frees a blocked read. The shell is killed and waited for whether or not the
 * closing mark came.
 */
#include "plain_read.h"

#include <signal.h>

#include <atomic>
#include <cstring>
#include <span>
#include <thread>
#include <variant>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
namespace terminal = quenda::terminal;

// The marks are "\1S\1" and "\1E\1": the file lies between the second marker byte and the third.
constexpr int kMarksBeforeFile = 2;

}  // namespace

StreamResult read_plainly(const terminal::PtyCommand& command, std::uint16_t cols, std::uint16_t rows,
                          const std::string& line, std::size_t read_bytes, std::chrono::seconds limit) {
  StreamResult result;
  auto started = terminal::start_pty(command, cols, rows);
  if (auto* failure = std::get_if<terminal::PtyFailure>(&started)) {
    result.error = "the shell did not start: " + failure->text;
    return result;
  }
  terminal::PtyProcess process = std::get<terminal::PtyProcess>(std::move(started));
  if (!process.master->write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) {
    result.error = "typing into the shell failed";
    process.child->signal(SIGKILL);
    return result;
  }
  // A shell that never prints the closing mark is ended, which ends the read loop below.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    const auto deadline = Clock::now() + limit;
    while (!done.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done.load()) process.master->interrupt();
  });

  std::vector<std::uint8_t> buffer(read_bytes);
  int marks = 0;
  Clock::time_point opened;
  double cpu_at_open = 0;
  while (marks <= kMarksBeforeFile) {
    const std::size_t count = process.master->read(buffer);
    if (count == 0) break;
    std::span<const std::uint8_t> bytes(buffer.data(), count);
    // One read may hold several marks, so it is cut at each marker byte. For "\1S\1abc\1E" the
    // first two markers raise `marks` to 2, "abc" is summed, and the third ends both loops with
    // the "E" unread.
    while (!bytes.empty() && marks <= kMarksBeforeFile) {
      const void* mark = std::memchr(bytes.data(), kMarkerByte, bytes.size());
      const std::size_t before = mark ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - bytes.data())
                                      : bytes.size();
      if (marks == kMarksBeforeFile) {
        result.sum.add(reinterpret_cast<const char*>(bytes.data()), before);
        result.bytes += before;
      }
      if (!mark) break;
      if (++marks == kMarksBeforeFile) {
        // The clock starts at the marker itself, so file bytes later in the same read already
        // count.
        opened = Clock::now();
        cpu_at_open = process_cpu_seconds();
      }
      bytes = bytes.subspan(before + 1);
    }
  }
  const bool closed = marks > kMarksBeforeFile;
  if (closed) {
    // Taken before the guard is joined, whose sleep of up to 20 ms would otherwise count as
    // reading time.
    result.seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    result.cpu_seconds = process_cpu_seconds() - cpu_at_open;
  }
  done.store(true);
  guard.join();
  process.child->signal(SIGKILL);
  process.master->interrupt();
  process.child->wait();
  if (!closed) result.error = "the closing mark never arrived";
  return result;
}

}  // namespace bench
