// The ordered road from the program to one page: events and channel messages are queued from any
// thread and handed to the page on the main thread in batches of at most 64 KiB, with a bounded
// number of batches in flight so a fast producer cannot flood the web process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/ipc.h"

namespace host {

class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  // Hands one batch (a JSON array of items) to the page's receiver on the main thread; `done` gets
  // the receiver's answer as JSON text (empty on failure), also on the main thread.
  using Evaluate = std::function<void(std::string batch, std::function<void(std::string result)> done)>;
  // Asks for `flush()` to run soon on the main thread.
  using Schedule = std::function<void(std::function<void()>)>;

  PageLink(Evaluate evaluate, Schedule schedule);

  // Largest batch handed to the page at once, and the raw size of one byte-message fragment
  // (its base64 form plus framing stays under the batch limit).
  static constexpr std::size_t kMaxBatch = 64 * 1024;
  static constexpr std::size_t kFragmentBytes = 45 * 1024;
  static constexpr int kMaxInFlight = 4;

  void send_event(std::string_view event, const Json& payload);

  // The channel of the current page with that page-side id; the same id gives the same channel.
  ChannelRef channel(std::uint32_t id);

  // A new document replaced the page: every queued message and every channel of the old page is
  // dropped; channels report closed from now on.
  void page_replaced();

  // The web view is gone: nothing more is handed to it, and every channel reports closed.
  void close();

  // Hands queued messages to the page. Main thread.
  void flush();

  std::size_t queued_bytes() const { return queued_bytes_.load(); }

 private:
  class PageChannel;
  friend class PageChannel;

  bool enqueue(std::uint64_t generation, std::string item);
  // Queues `items` in order under one lock; false when they belong to a page that is gone.
  bool push(std::uint64_t generation, std::vector<std::string> items);
  bool enqueue_bytes(std::uint64_t generation, std::uint32_t id, std::span<const std::uint8_t> bytes);
  void batch_done(std::uint64_t generation, std::size_t bytes, const std::string& result);
  void close_channel(std::uint32_t id);

  Evaluate evaluate_;
  Schedule schedule_;

  mutable std::mutex mutex_;
  std::deque<std::string> items_;
  bool flush_scheduled_ = false;
  int in_flight_ = 0;
  std::uint64_t generation_ = 1;
  bool closed_ = false;
  std::uint64_t next_event_id_ = 1;
  std::unordered_map<std::uint32_t, std::weak_ptr<PageChannel>> channels_;
  std::atomic<std::size_t> queued_bytes_{0};
};

}  // namespace host
