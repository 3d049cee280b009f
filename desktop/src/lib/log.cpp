#include "lib/log.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

namespace quenda {

namespace {

// Every writer of standard error in the program goes through this lock, so lines of different
// threads never interleave, even when a line is larger than what one write(2) moves at once.
std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Writes every byte of `parts`, continuing after short writes and signals.
void write_all(iovec* parts, int count) noexcept {
  while (count > 0) {
    ssize_t written = ::writev(STDERR_FILENO, parts, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

iovec piece(std::string_view text) noexcept {
  return {const_cast<char*>(text.data()), text.size()};
}

// The time stamp without allocating, so that log_line cannot fail. A year past 9999 makes it
// longer, hence the room.
struct TimestampText {
  std::array<char, 64> chars{};
  std::size_t size = 0;
  std::string_view view() const noexcept { return {chars.data(), size}; }
};

TimestampText format_timestamp() noexcept {
  TimestampText text;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  int written = 0;
  if (::localtime_r(&now.tv_sec, &local) != nullptr) {
    written = std::snprintf(text.chars.data(), text.chars.size(),
                            "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                            local.tm_sec, now.tv_nsec / 1'000'000);
  } else {
    written = std::snprintf(text.chars.data(), text.chars.size(), "0000-00-00 00:00:00.000");
  }
  if (written > 0) {
    text.size = std::min(static_cast<std::size_t>(written), text.chars.size() - 1);
  }
  return text;
}

using KernelName = std::array<char, 16>;

KernelName own_kernel_name() noexcept {
  KernelName name{};
  ::prctl(PR_GET_NAME, name.data());
  return name;
}

// Taken during static initialisation, which runs on the main thread before main: the name the
// kernel gave the program, which every thread inherits until it is named.
const KernelName startup_name = own_kernel_name();

thread_local std::optional<std::string> given_name;

// Kernel names handed out by set_current_thread_name; a thread started from such a thread
// inherits the name without having been named itself.
std::mutex given_kernel_names_mutex;
std::set<std::string> given_kernel_names;

constexpr std::size_t kernel_name_limit = 15;

}  // namespace

void log_line(std::string_view message) noexcept {
  TimestampText stamp = format_timestamp();
  std::array<iovec, 5> parts{piece("["), piece(stamp.view()), piece("] "), piece(message),
                             piece("\n")};
  std::lock_guard lock(stderr_mutex());
  write_all(parts.data(), static_cast<int>(parts.size()));
}

void log_raw(std::string_view text) noexcept {
  iovec part = piece(text);
  std::lock_guard lock(stderr_mutex());
  write_all(&part, 1);
}

std::string local_timestamp() {
  return std::string(format_timestamp().view());
}

std::string panic_line(std::string_view thread_name, std::string_view description) {
  std::string line = "[";
  line += format_timestamp().view();
  line += "] panic na thread ";
  line += thread_name;
  line += ": ";
  line += description;
  line += '\n';
  return line;
}

std::string panic_description(std::string_view file, unsigned line, unsigned column,
                              std::optional<std::string_view> message) {
  std::string text = "panicked at ";
  text += file;
  text += ':';
  text += std::to_string(line);
  text += ':';
  text += std::to_string(column);
  if (message) {
    text += ":\n";
    text += *message;
  }
  return text;
}

void set_current_thread_name(std::string_view name) {
  std::string kernel_name(name.substr(0, kernel_name_limit));
  {
    std::lock_guard lock(given_kernel_names_mutex);
    given_kernel_names.insert(kernel_name);
  }
  ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
  given_name = std::string(name);
}

std::string current_thread_name() {
  if (given_name) return *given_name;
  KernelName kernel{};
  bool inherited = true;
  if (::pthread_getname_np(::pthread_self(), kernel.data(), kernel.size()) == 0 &&
      std::string_view(kernel.data()) != std::string_view(startup_name.data())) {
    std::lock_guard lock(given_kernel_names_mutex);
    inherited = given_kernel_names.contains(kernel.data());
  }
  if (!inherited) return kernel.data();
  return ::gettid() == ::getpid() ? "main" : "sem nome";
}

}  // namespace quenda
