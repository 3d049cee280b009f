/*
 * Learns where a started Chromium listens for DevTools, either from the line it prints on stderr
 * or from the port file in its profile folder. read_browser_stderr cuts the stream into lines,
 * keeps them in a StderrTail and sends the first endpoint through an EndpointChannel, on which
 * another thread can wait. The tail and the channel each guard their state with their own mutex.
 */
#include "workspace/browser/endpoint.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "lib/read_file.h"
#include "lib/utf8.h"

namespace quenda::browser {

namespace {

constexpr std::string_view kListening = "DevTools listening on ";
// A line longer than this (Chromium writes none) is taken in pieces, so memory stays bounded.
constexpr std::size_t kLineLimit = 64 * 1024;

std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal port from 0 to 65535, a leading "+" allowed.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 70000 fits `unsigned`, so the range needs its own test before the cast, which would otherwise
  // turn it into 4464.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<DevToolsEndpoint> parse_devtools_line(std::string_view line) {
  line = trim_ascii(line);
  if (!line.starts_with(kListening)) return std::nullopt;
  const std::string_view url = trim_ascii(line.substr(kListening.size()));
  if (!url.starts_with("ws://")) return std::nullopt;
  std::string_view authority = url.substr(5);
  authority = authority.substr(0, authority.find('/'));
  // The last colon counts, so an IPv6 authority such as "[::1]:9222" still gives 9222.
  const std::size_t colon = authority.rfind(':');
  const auto port = port_number(colon == std::string_view::npos ? authority : authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return DevToolsEndpoint{*port, std::string(url)};
}

std::optional<DevToolsEndpoint> parse_devtools_active_port(std::string_view text) {
  const std::size_t first_end = text.find('\n');
  const auto port = port_number(trim_ascii(text.substr(0, first_end)));
  // Without a line break the path has not been written yet, so a port alone gives none.
  if (!port || first_end == std::string_view::npos) return std::nullopt;
  std::string_view second = text.substr(first_end + 1);
  second = trim_ascii(second.substr(0, second.find('\n')));
  if (!second.starts_with('/')) return std::nullopt;
  return DevToolsEndpoint{*port, "ws://127.0.0.1:" + std::to_string(*port) + std::string(second)};
}

std::optional<DevToolsEndpoint> read_devtools_active_port(const std::filesystem::path& profile) {
  const RegularFileBytes read = read_regular_file(profile / "DevToolsActivePort", {.limit = 4096});
  if (!read.bytes) return std::nullopt;
  return parse_devtools_active_port(*read.bytes);
}

void StderrTail::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  text_.append(line);
  text_ += '\n';
  if (text_.size() <= kLimit) return;
  // The oldest bytes go first, so the kept text may begin in the middle of a line.
  std::size_t cut = text_.size() - kLimit;
  // Never half a character: the cut moves past continuation bytes.
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
  text_.erase(0, cut);
}

std::string StderrTail::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void EndpointChannel::send(DevToolsEndpoint endpoint) {
  {
    std::lock_guard lock(mutex_);
    // The first endpoint stays; later ones are dropped.
    if (endpoint_) return;
    endpoint_ = std::move(endpoint);
  }
  changed_.notify_all();
}

void EndpointChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// The predicate also catches news that came before the wait and ignores spurious wakeups. The
// endpoint is tested before `closed_`, so it is still delivered after the stream has ended, and
// again on each later call. Quiet means only that the time ran out.
EndpointChannel::News EndpointChannel::wait_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return endpoint_ || closed_; });
  if (endpoint_) return *endpoint_;
  if (closed_) return Closed{};
  return Quiet{};
}

// Blocks until the stream ends or fails, and holds the descriptor by value for that time.
void read_browser_stderr(Fd errors, const std::shared_ptr<StderrTail>& tail,
                         const std::shared_ptr<EndpointChannel>& channel) {
  bool sent = false;
  std::string pending;
  auto take_line = [&](std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = lossy_utf8(raw);
    if (!sent) {
      if (auto endpoint = parse_devtools_line(line)) {
        channel->send(std::move(*endpoint));
        sent = true;
      }
    }
    tail->append_line(line);
  };
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(errors.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // On a non-blocking descriptor, poll sleeps until there is data or a hang-up, where retrying
    // read at once would spin.
    if (got < 0 && errno == EAGAIN) {
      pollfd readable{errors.get(), POLLIN, 0};
      if (::poll(&readable, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // An unfinished line stays in `pending` for the next read: "ab\ncd" and then "ef\n" give the
    // lines "ab" and "cdef".
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      take_line(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    if (pending.size() > kLineLimit) {
      take_line(pending);
      pending.clear();
    }
  }
  // A last line without a line break may still hold the endpoint, so it is taken before the
  // channel closes; otherwise a waiter could see Closed first.
  if (!pending.empty()) take_line(pending);
  errors = Fd();
  channel->close();
}

}  // namespace quenda::browser
