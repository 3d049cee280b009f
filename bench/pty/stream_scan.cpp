/*
 * Writes the file that the shell prints, builds the line that prints it between marks, and finds
 * that file again in the terminal's output. StreamScan goes from Before to Inside to After and
 * never back, so one object measures one stream. add() moves it along under the mutex and wakes
 * wait() at the closing mark; result() then hands out a copy of the figures.
 */
#include "stream_scan.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace bench {

namespace {

constexpr std::string_view kOpening = "\x01S\x01";

}  // namespace

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

CatFile write_cat_file(const std::filesystem::path& path, std::size_t size) {
  const std::vector<std::uint8_t> piece = terminal_bytes(std::min(size, kCatFilePiece));
  // A marker byte inside the file would end the scan early. One piece is enough to check, as the
  // file only repeats it.
  if (std::find(piece.begin(), piece.end(), kMarkerByte) != piece.end()) {
    throw std::runtime_error("the terminal bytes hold the byte that marks the stream's ends");
  }
  std::ofstream out(path, std::ios::binary);
  CatFile file;
  for (std::size_t written = 0; written < size;) {
    const std::size_t n = std::min(piece.size(), size - written);
    const std::span<const std::uint8_t> part(piece.data(), n);
    out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(n));
    file.sum.add(reinterpret_cast<const char*>(part.data()), n);
    file.fnv = fnv1a(part, file.fnv);
    written += n;
  }
  // Closing flushes what is still buffered, so the check comes after it to catch a late write
  // failure too.
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
  return file;
}

std::string cat_command(const std::string& file) {
  return "stty raw -echo; printf '\\001S\\001'; cat '" + file + "'; printf '\\001E\\001'\n";
}

void StreamScan::add(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Before) {
    opening_.append(bytes.begin(), bytes.end());
    const std::size_t at = opening_.find(kOpening);
    if (at == std::string::npos) {
      // Three bytes are kept, enough for a mark split between messages. After "ab\1S" the text
      // left is "b\1S"; adding "\1xyz" finds the mark at 1, and 7 - 4 = 3 bytes, "xyz", belong to
      // the file.
      if (opening_.size() > kOpening.size()) opening_.erase(0, opening_.size() - kOpening.size());
      return;
    }
    // What followed the mark in the same message is already the file.
    const std::size_t after = opening_.size() - (at + kOpening.size());
    bytes = bytes.last(std::min(after, bytes.size()));
    opening_.clear();
    state_ = State::Inside;
    started_ = std::chrono::steady_clock::now();
    cpu_at_start_ = process_cpu_seconds();
  }
  // The rest of the closing mark and the prompt after it land here and are dropped.
  if (state_ != State::Inside) return;
  const void* mark = std::memchr(bytes.data(), kMarkerByte, bytes.size());
  const std::size_t length =
      mark ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - bytes.data()) : bytes.size();
  result_.sum.add(reinterpret_cast<const char*>(bytes.data()), length);
  result_.bytes += length;
  if (mark) {
    result_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    result_.cpu_seconds = process_cpu_seconds() - cpu_at_start_;
    state_ = State::After;
    ended_.notify_all();
  }
}

bool StreamScan::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The state is tested before sleeping, so a stream that ended before the call returns true at
  // once.
  return ended_.wait_for(lock, limit, [this] { return state_ == State::After; });
}

StreamResult StreamScan::result() {
  std::lock_guard lock(mutex_);
  return result_;
}

}  // namespace bench
