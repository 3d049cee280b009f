// The part of a terminal's output between two marks: the shell prints a mark, `cat` prints the
// file, the shell prints the closing mark. The bytes between are counted, summed and timed, so
// the prompt and the echo of the typed line around them do not count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "../common/stream_sum.h"
#include "../ipc/terminal_bytes.h"

namespace bench {

// Opens and closes the marks; the file must not hold it.
inline constexpr std::uint8_t kMarkerByte = 0x01;

// The file `cat` prints is terminal-like bytes (terminal_bytes) in pieces of this size, repeated.
inline constexpr std::size_t kCatFilePiece = 16 * 1024 * 1024;

// What the file holds, to check what arrived against: its Sum for the program's own readers,
// whose checking must not weigh on what is measured, and its FNV-1a for node-pty's.
struct CatFile {
  Sum sum;
  std::uint32_t fnv = kFnvStart;
};

// Writes that file with `size` bytes, a piece at a time, so the writer never holds it whole.
// Throws std::runtime_error when it cannot be written.
CatFile write_cat_file(const std::filesystem::path& path, std::size_t size);

// What the shell is typed: raw output (no newline translation, no echo), the opening mark
// "\1S\1", the file, the closing mark "\1E\1". The marks are written as octal escapes, so the
// echo of the line itself holds no mark byte.
std::string cat_command(const std::string& file);

struct StreamResult {
  std::size_t bytes = 0;
  Sum sum;                         // of the program's own readers
  std::uint32_t hash = kFnvStart;  // FNV-1a, of node-pty's reader
  double seconds = 0;      // from the opening mark to the closing one
  double cpu_seconds = 0;  // what the reading process spent meanwhile, all its threads together
  std::string error;

  double mib_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0; }
  double cpu_ms_per_mib() const {
    return bytes > 0 ? cpu_seconds * 1000.0 / (static_cast<double>(bytes) / (1024.0 * 1024.0)) : 0;
  }
};

// User and system time of this process so far.
double process_cpu_seconds();

class StreamScan {
 public:
  // The next bytes of the output, in order. Any thread.
  void add(std::span<const std::uint8_t> bytes);
  // Waits for the closing mark; false after `limit`.
  bool wait(std::chrono::milliseconds limit);
  StreamResult result();

 private:
  enum class State { Before, Inside, After };

  std::mutex mutex_;
  std::condition_variable ended_;
  State state_ = State::Before;
  std::string opening_;  // the last bytes before the opening mark, to find it across messages
  std::chrono::steady_clock::time_point started_;
  double cpu_at_start_ = 0;
  StreamResult result_;
};

}  // namespace bench
