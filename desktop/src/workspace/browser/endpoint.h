// A development browser's DevTools endpoint, learnt from the line Chromium writes to its standard
// error or from the DevToolsActivePort file of its profile, and the tail of its standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/fd.h"

namespace quenda::browser {

struct DevToolsEndpoint {
  std::uint16_t port = 0;
  std::string ws_url;  // ws://127.0.0.1:<port>/devtools/browser/<id>
  bool operator==(const DevToolsEndpoint&) const = default;
};

// "DevTools listening on ws://host:port/path", blanks around it allowed.
std::optional<DevToolsEndpoint> parse_devtools_line(std::string_view line);
// The port on the first line, the browser target's path on the second.
std::optional<DevToolsEndpoint> parse_devtools_active_port(std::string_view text);
std::optional<DevToolsEndpoint> read_devtools_active_port(const std::filesystem::path& profile);

// The end of what a browser wrote to its standard error: whole lines, each with "\n", at most
// 4,096 bytes, cut at a character boundary so it stays valid UTF-8. Thread-safe.
class StderrTail {
 public:
  static constexpr std::size_t kLimit = 4096;
  void append_line(std::string_view line);
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// From the standard-error reader to the start: at most one endpoint, then closed when the reader
// ends. Thread-safe.
class EndpointChannel {
 public:
  struct Closed {};
  struct Quiet {};  // nothing within the wait
  using News = std::variant<DevToolsEndpoint, Closed, Quiet>;

  void send(DevToolsEndpoint endpoint);
  void close();
  // The endpoint once sent (it stays to be taken again), else Closed once closed, else Quiet after
  // `wait`.
  News wait_for(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<DevToolsEndpoint> endpoint_;
  bool closed_ = false;
};

// Reads `errors` (a non-blocking pipe) to its end: every line, decoded lossily so that no byte
// stops the draining, goes into `tail`; the first endpoint line goes to `channel`, which closes at
// the end.
void read_browser_stderr(Fd errors, const std::shared_ptr<StderrTail>& tail,
                         const std::shared_ptr<EndpointChannel>& channel);

}  // namespace quenda::browser
