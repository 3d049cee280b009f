// Answers to page calls too large for one IPC message. The host keeps such an answer under an
// address of the page's own scheme that only the calling page learns, and the page's call layer
// fetches it once; the caller gets the same value as from a small answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/ipc.h"

namespace host {

// The largest answer that travels inside the IPC reply itself.
inline constexpr std::size_t kMaxInlineReply = 64 * 1024;
// Where parked answers live on the page's own scheme.
inline constexpr std::string_view kParkedAnswerPrefix = "/__answer/";

class ParkedAnswers {
 public:
  struct Parked {
    std::string content_type;
    Bytes body;
  };

  // An answer not fetched within this time is dropped: its page went away without it.
  static constexpr std::chrono::minutes kKeptFor{2};

  // Keeps `body` for one fetch by a page of the window `window_label`; the path to fetch it at.
  std::string park(std::string window_label, std::string content_type, Bytes body);
  // The answer parked under `path` for a page of `window_label`, taken out; nothing for an unknown,
  // taken, expired or another window's one.
  std::optional<Parked> take(std::string_view path, std::string_view window_label);

 private:
  struct Entry {
    std::string window_label;
    Parked answer;
    std::chrono::steady_clock::time_point parked_at;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace host
