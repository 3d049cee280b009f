/*
 * Splits a descriptor's bytes into frames at line feeds. next() serves lines from the buffer first
 * and polls only when no full line is there, watching the input and a wake-up pipe together.
 * stop() writes to that pipe, which is how another thread ends a blocked poll.
 */
#include "rpc/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace quenda::tunnel::rpc {

namespace {

// Room for the longest frame and its line feed.
constexpr std::size_t buffer_limit = max_frame_bytes + 1;

ReadOutcome failed(std::string text) { return {ReadOutcome::Kind::failure, std::move(text)}; }

ReadOutcome frame(std::string line) {
  // Only one carriage return is dropped, and a line holding nothing else counts as empty.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return failed("empty rpc frame");
  return {ReadOutcome::Kind::line, std::move(line)};
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {
  int ends[2];
  // Non-blocking, so that repeated stop() calls cannot hang once the pipe is full.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "create reader wake-up pipe");
  }
  wake_read_.reset(ends[0]);
  wake_write_.reset(ends[1]);
}

ReadOutcome LineReader::next() {
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      if (newline + 1 > buffer_limit) {
        return failed("rpc frame exceeds 256 KiB or cannot be read: token too long");
      }
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return frame(std::move(line));
    }
    // A full buffer without a line feed is not discarded, so later calls return this failure
    // again.
    if (buffer_.size() >= buffer_limit) {
      return failed("rpc frame exceeds 256 KiB or cannot be read: token too long");
    }
    // Bytes left without a final line feed still form a last frame; the call after that finds the
    // buffer empty and reports the end.
    if (eof_) {
      if (buffer_.empty()) return {};
      return frame(std::exchange(buffer_, {}));
    }
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return failed(std::string("rpc frame exceeds 256 KiB or cannot be read: ") +
                    std::strerror(errno));
    }
    // The wake-up byte is never read, so the pipe stays readable and each later call that gets as
    // far as the poll ends here too.
    if (watched[1].revents != 0) return {};
    char chunk[16384];
    // The buffer is below its limit at this point, so room is at least 1 and a read of 0 bytes can
    // only mean end of input.
    std::size_t room = buffer_limit - buffer_.size();
    ssize_t got = ::read(fd_, chunk, std::min(room, sizeof chunk));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failed(std::string("rpc frame exceeds 256 KiB or cannot be read: ") +
                    std::strerror(errno));
    }
    if (got == 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void LineReader::stop() noexcept {
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
}

}  // namespace quenda::tunnel::rpc
