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

#include "host/ipc.h"

namespace host {

// What one delivery hands the page: a JSON array of items, and the bytes that the byte items'
// fragments are cut from, one after another. Each is at most kMaxBatch, but for the items of a
// delivery that holds one larger JSON item alone.
struct PageBatch {
  std::string items;
  std::string bytes;
};

class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  // Hands one batch to the page's receiver on the main thread. Later, also on the main thread,
  // `done` learns whether the page got it, and the JSON array of channel ids the page answered.
  using Done = std::function<void(bool delivered, std::string unknown)>;
  using Deliver = std::function<void(PageBatch batch, Done done)>;
  // Asks for `flush()` to run soon on the main thread.
  using Schedule = std::function<void(std::function<void()>)>;

  // At most `max_in_flight` batches are on their way to the page at once.
  PageLink(Deliver deliver, Schedule schedule, int max_in_flight);

  // Largest text of items, and largest run of bytes, handed to the page at once.
  static constexpr std::size_t kMaxBatch = 64 * 1024;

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

  // One queued message: the JSON text of an item, or the bytes of one channel's byte message,
  // which may go to the page in fragments over several batches.
  struct Item {
    std::string text;
    bool bytes = false;
    std::uint32_t channel = 0;  // of a byte message
    std::size_t sent = 0;       // of a byte message, what earlier batches took

    std::size_t queued() const { return text.size() - sent; }
  };

  bool enqueue(std::uint64_t generation, Item item);
  bool enqueue_bytes(std::uint64_t generation, std::uint32_t id, std::span<const std::uint8_t> bytes);
  // Moves what fits of the queue's front into `batch`; false once the batch is full. Lock held.
  bool take_front(PageBatch& batch, std::size_t& bytes, bool first);
  void batch_done(std::uint64_t generation, std::size_t bytes, bool delivered, const std::string& unknown);
  void close_channel(std::uint32_t id);

  Deliver deliver_;
  Schedule schedule_;
  const int max_in_flight_;

  mutable std::mutex mutex_;
  std::deque<Item> items_;
  bool flush_scheduled_ = false;
  int in_flight_ = 0;
  std::uint64_t generation_ = 1;
  bool closed_ = false;
  std::uint64_t next_event_id_ = 1;
  std::unordered_map<std::uint32_t, std::weak_ptr<PageChannel>> channels_;
  std::atomic<std::size_t> queued_bytes_{0};
};

}  // namespace host
