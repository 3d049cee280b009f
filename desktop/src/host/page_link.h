// The ordered road from the program to one page: events and channel messages are sent from any
// thread and written by that same thread into the ring of the page's current document, with no
// stop at the window's main loop. What does not fit waits in a queue of its own channel (events in
// one more), and the queues take turns as room frees, so a flood on one channel does not hold back
// the others. The page's acknowledgements of a channel come back the same way, on the thread that
// reads the document's return socket, as do the calls of commands that may run on any thread, whose
// answers go back into the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "host/ipc.h"
#include "host/page_port_wire.h"

namespace host {

class PageRing;

class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  PageLink() = default;

  // The largest part of a message written at once; a longer one goes in parts.
  static constexpr std::size_t kMaxBatch = page_port::kMaxRecordPayload;

  void send_event(std::string_view event, const Json& payload);

  // The channel of the current page with that page-side id; the same id gives the same channel.
  ChannelRef channel(std::uint32_t id);

  // A new document replaced the page: every queued message and every channel of the old page is
  // dropped; channels report closed from now on, and nothing more goes into the old ring.
  void page_replaced();

  // The web view is gone: nothing more is handed to it, and every channel reports closed.
  void close();

  // The current document's ring: what is queued, and everything sent from now on, goes into it.
  void attach(std::shared_ptr<PageRing> ring);

  // What the web process told back on `ring`. False when `ring` is no longer the page's: its
  // reader stops.
  bool returned(const PageRing* ring, std::span<const page_port::ReturnRecord> records);
  // `ring`'s socket ended: when it is still the page's, the web process or its document is gone.
  void ring_ended(const PageRing* ring);

  // Takes the page's calls that came whole over the return socket, on the thread that reads it:
  // the call's text, and what sends the text of its reply back to the document that called. The
  // reply is the JSON text of a reply record, which the item carries as it is. Set once, before
  // the window's first page.
  using CallHandler = std::function<void(std::string text, std::function<void(const std::string& reply)> answer)>;
  void on_call(CallHandler handler) { call_handler_ = std::move(handler); }
  // The whole text of call `number` on `ring`; false when `ring` is no longer the page's.
  bool called(const PageRing* ring, std::uint64_t number, std::string text);

  // Bytes sent and not yet read by the web process (queued, or in the ring with its headers).
  std::size_t queued_bytes() const { return queued_bytes_.load(); }

 private:
  class PageChannel;
  friend class PageChannel;

  // One queued message: the JSON text of an item, or the bytes of one channel's byte message,
  // written to the ring in parts of at most kMaxBatch.
  struct Item {
    std::string text;
    bool bytes = false;
    std::size_t sent = 0;  // what earlier parts took

    std::size_t queued() const { return text.size() - sent; }
  };

  // The queue of one channel, or of the events under kEventLane.
  struct Lane {
    std::deque<Item> items;
  };
  static constexpr std::uint64_t kEventLane = UINT64_MAX;

  bool enqueue(std::uint64_t generation, std::uint64_t lane, Item item);
  // Writes queued parts into the ring, a part from each queue in turn, until it is full or they are
  // empty, and counts what is left; false, doing nothing, without a ring. Lock held.
  bool drain();
  // Starts a new generation without a ring; `old` gets the channels of the one before. Lock held.
  void replace(std::unordered_map<std::uint32_t, std::weak_ptr<PageChannel>>& old);
  void close_channel(std::uint32_t id);
  void acknowledged(std::uint32_t id, std::uint64_t bytes);
  void answer(std::uint64_t generation, std::uint64_t number, const std::string& reply);
  void release_ring();  // lock held

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Lane> lanes_;
  std::deque<std::uint64_t> turns_;  // lanes with something queued, next first
  std::shared_ptr<PageRing> ring_;
  std::uint64_t generation_ = 1;
  bool closed_ = false;
  std::uint64_t next_event_id_ = 1;
  std::unordered_map<std::uint32_t, std::weak_ptr<PageChannel>> channels_;
  CallHandler call_handler_;
  std::atomic<std::size_t> queued_bytes_{0};
  std::size_t lane_bytes_ = 0;  // queued, not yet in the ring
};

}  // namespace host
