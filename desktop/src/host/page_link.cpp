/*
 * Turns events, channel messages and call replies into items, queues them in lanes and writes them
 * in parts into the ring of the page's document. Senders pass through enqueue, which tries drain
 * at once; later drains follow when a ring is attached or the page reports reading. One mutex
 * guards lanes, turns, ring, channels and generation, and handlers and channel closing run after
 * it is released. The generation number ties each send to one document: once replace raises it,
 * sends holding the old number are refused.
 */
#include "host/page_link.h"

#include <algorithm>
#include <vector>

#include "host/page_ring.h"
#include "lib/guarded.h"

namespace host {

namespace wire = page_port;

// Link and channel hold each other weakly, so the senders alone keep a channel alive. Its
// generation is fixed at creation and closed_ never returns to false, so a channel cannot carry
// over to the next document.
class PageLink::PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<PageLink> link, std::uint32_t id, std::uint64_t generation)
      : link_(std::move(link)), id_(id), generation_(generation) {}

  bool send_json(const Json& message) override {
    if (closed_) return false;
    auto link = link_.lock();
    if (!link) return fail();
    Json item = Json::array({"j", id_, message});
    // Invalid UTF-8 in a string is replaced instead of making dump throw. A refused enqueue falls
    // through to fail(), which closes the channel for good.
    return link->enqueue(generation_, id_, Item{item.dump(-1, ' ', false, Json::error_handler_t::replace)}) || fail();
  }

  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    if (closed_) return false;
    auto link = link_.lock();
    if (!link) return fail();
    Item item;
    item.bytes = true;
    item.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return link->enqueue(generation_, id_, std::move(item)) || fail();
  }

  bool closed() const override { return closed_; }
  std::uint32_t id() const override { return id_; }
  std::size_t queued_bytes() const override {
    auto link = link_.lock();
    // This counts the whole page's backlog, not just this channel's share.
    return link ? link->queued_bytes() : 0;
  }

  void on_acknowledged(std::function<void(std::uint64_t)> handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::make_shared<const std::function<void(std::uint64_t)>>(std::move(handler));
  }

  void acknowledged(std::uint64_t bytes) {
    std::shared_ptr<const std::function<void(std::uint64_t)>> handler;
    {
      std::lock_guard lock(handler_mutex_);
      // Copying the pointer under the lock lets the handler run outside it, so it may itself call
      // on_acknowledged, and a replacement cannot destroy it mid-call.
      handler = handler_;
    }
    if (handler && *handler) quenda::guarded("a confirmacao de um canal da pagina", [&] { (*handler)(bytes); });
  }

  void mark_closed() { closed_ = true; }

 private:
  bool fail() {
    closed_ = true;
    return false;
  }

  std::weak_ptr<PageLink> link_;
  std::uint32_t id_;
  std::uint64_t generation_;
  std::atomic<bool> closed_{false};
  std::mutex handler_mutex_;
  std::shared_ptr<const std::function<void(std::uint64_t)>> handler_;
};

void PageLink::send_event(std::string_view event, const Json& payload) {
  std::uint64_t generation;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    // Ids run on across documents, since replace does not reset them.
    id = next_event_id_++;
  }
  Json item = Json::array({"e", event, payload, id});
  enqueue(generation, kEventLane, Item{item.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

ChannelRef PageLink::channel(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto& slot = channels_[id];
  // A new slot and one whose channel has expired both lock to null, and both get a fresh channel.
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<PageChannel>(weak_from_this(), id, generation_);
  if (closed_) created->mark_closed();
  slot = created;
  return created;
}

void PageLink::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // closed_ is already set, so an enqueue or attach slipping in between is refused. page_replaced
  // locks the same non-recursive mutex, hence the scope above.
  page_replaced();
}

void PageLink::page_replaced() {
  std::unordered_map<std::uint32_t, std::weak_ptr<PageChannel>> old;
  {
    std::lock_guard lock(mutex_);
    replace(old);
  }
  // Done unlocked because ch may turn out to be the last owner, and then the channel and whatever
  // its handler captured are destroyed here.
  for (auto& [id, weak] : old) {
    if (auto ch = weak.lock()) ch->mark_closed();
  }
}

void PageLink::replace(std::unordered_map<std::uint32_t, std::weak_ptr<PageChannel>>& old) {
  ++generation_;
  lanes_.clear();
  turns_.clear();
  lane_bytes_ = 0;
  old.swap(channels_);
  release_ring();
  queued_bytes_ = 0;
}

void PageLink::release_ring() {
  if (!ring_) return;
  // Its reader stops, and nothing of the old document is read as the new one's.
  ring_->shutdown();
  ring_.reset();
}

void PageLink::attach(std::shared_ptr<PageRing> ring) {
  std::lock_guard lock(mutex_);
  // The lanes are kept: what was queued since page_replaced belongs to this document and goes out
  // in the drain below.
  release_ring();
  if (closed_) {
    ring->shutdown();
    return;
  }
  ring_ = std::move(ring);
  drain();
}

bool PageLink::enqueue(std::uint64_t generation, std::uint64_t lane, Item item) {
  std::lock_guard lock(mutex_);
  if (closed_ || generation != generation_) return false;
  // The size must be read before the item is moved away.
  lane_bytes_ += item.text.size();
  Lane& queue = lanes_[lane];
  queue.items.push_back(std::move(item));
  // A lane stands in turns_ exactly once while it has items, so only the first item of an empty
  // lane adds it.
  if (queue.items.size() == 1) turns_.push_back(lane);
  if (!drain()) queued_bytes_ = lane_bytes_ + (ring_ ? ring_->unread() : 0);
  return true;
}

bool PageLink::drain() {
  if (!ring_) return false;
  bool wrote = false;
  while (!turns_.empty()) {
    const std::uint64_t lane = turns_.front();
    Lane& queue = lanes_[lane];
    Item& item = queue.items.front();
    // An item of kMaxBatch + 10 bytes takes two turns: kMaxBatch with last false, then 10 with
    // last true. An empty byte message still yields one record, with cut 0 and last true.
    const std::size_t cut = std::min(item.queued(), kMaxBatch);
    const bool last = item.sent + cut == item.text.size();
    const auto* from = reinterpret_cast<const std::uint8_t*>(item.text.data()) + item.sent;
    const auto kind = item.bytes ? wire::RecordKind::Bytes : wire::RecordKind::Item;
    // JSON items name their channel inside the text. Byte items come only from channels, so their
    // lane number fits 32 bits.
    const auto channel = item.bytes ? static_cast<std::uint32_t>(lane) : 0u;
    // Nothing has changed yet when a write is refused, so the same part is tried first next time.
    if (!ring_->write(kind, channel, last, std::span(from, cut))) break;
    wrote = true;
    item.sent += cut;
    lane_bytes_ -= cut;
    turns_.pop_front();
    if (last) queue.items.pop_front();
    // Whatever the queue still holds waits for its next turn, behind the others.
    if (queue.items.empty()) {
      // The queue reference is dead after this.
      lanes_.erase(lane);
    } else {
      turns_.push_back(lane);
    }
  }
  if (wrote) ring_->publish();
  queued_bytes_ = lane_bytes_ + ring_->unread();
  return true;
}

bool PageLink::returned(const PageRing* ring, std::span<const wire::ReturnRecord> records) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> acknowledgements;
  std::vector<std::uint32_t> unknown;
  bool no_receiver = false;
  {
    std::lock_guard lock(mutex_);
    if (ring != ring_.get()) return false;
    bool read = false;
    for (const wire::ReturnRecord& record : records) {
      switch (record.kind) {
        // mark_read stands left of the || so that it runs for every record, even after an earlier
        // one succeeded.
        case wire::ReturnKind::Read:
          // A count the extension could not have reached is ignored: the ring stays as full.
          read = ring_->mark_read(record.value) || read;
          break;
        case wire::ReturnKind::Acknowledged:
          acknowledgements.emplace_back(record.channel, record.value);
          break;
        case wire::ReturnKind::Unknown:
          unknown.push_back(record.channel);
          break;
        case wire::ReturnKind::NoReceiver:
          no_receiver = true;
          break;
        case wire::ReturnKind::Call:
          break;  // a call's part comes in a packet of its own
      }
    }
    if (read) drain();
  }
  // Acknowledgements go before closings, which remove the channel from the map and would make its
  // acknowledgement find nothing.
  for (const auto& [id, bytes] : acknowledgements) acknowledged(id, bytes);
  for (std::uint32_t id : unknown) close_channel(id);
  // Nothing reaches a page without a receiver: its senders, and every other of this page, learn
  // it now rather than lose what they send next.
  if (no_receiver) {
    ring_ended(ring);
    return false;
  }
  return true;
}

bool PageLink::called(const PageRing* ring, std::uint64_t number, std::string text) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (ring != ring_.get()) return false;
    // Taken under the same lock as the ring check, so an answer arriving after a page change is
    // dropped by enqueue.
    generation = generation_;
  }
  if (!call_handler_) return true;
  std::weak_ptr<PageLink> weak = weak_from_this();
  quenda::guarded("uma chamada da pagina pelo canal de volta", [&] {
    call_handler_(std::move(text), [weak, generation, number](const std::string& reply) {
      if (auto link = weak.lock()) link->answer(generation, number, reply);
    });
  });
  return true;
}

// The reply record goes into the item as the JSON it already is, not as a string holding it: a
// reply of megabytes (a file's text) is then neither escaped a second time here nor parsed a
// second time in the page.
void PageLink::answer(std::uint64_t generation, std::uint64_t number, const std::string& reply) {
  // Number 7 with reply {"ok":true} becomes ["r",7,{"ok":true}]. The reply is not checked, so it
  // must be valid JSON.
  enqueue(generation, kEventLane, Item{"[\"r\"," + std::to_string(number) + "," + reply + "]"});
}

void PageLink::ring_ended(const PageRing* ring) {
  std::unordered_map<std::uint32_t, std::weak_ptr<PageChannel>> old;
  {
    std::lock_guard lock(mutex_);
    // A late end of a replaced ring must not tear down the new document's queues.
    if (ring != ring_.get()) return;
    replace(old);
  }
  for (auto& [id, weak] : old) {
    if (auto ch = weak.lock()) ch->mark_closed();
  }
}

void PageLink::acknowledged(std::uint32_t id, std::uint64_t bytes) {
  std::shared_ptr<PageChannel> ch;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it != channels_.end()) ch = it->second.lock();
  }
  // The mutex is free here, so the handler can send again through enqueue.
  if (ch) ch->acknowledged(bytes);
}

void PageLink::close_channel(std::uint32_t id) {
  std::shared_ptr<PageChannel> ch;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    ch = it->second.lock();
    // Items already queued in the lane are still written, and a later channel(id) creates a new
    // one.
    channels_.erase(it);
  }
  if (ch) ch->mark_closed();
}

}  // namespace host
