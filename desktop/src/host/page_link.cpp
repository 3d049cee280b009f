#include "host/page_link.h"

#include <algorithm>

namespace host {

namespace {

// Room kept in a batch for one byte fragment's item, ["t",4294967295,65536,0] with its comma.
constexpr std::size_t kFragmentHeader = 32;
// A byte message is not cut into a sliver to fill the end of a batch; it waits for the next one.
constexpr std::size_t kSmallestFragment = 4096;

}  // namespace

class PageLink::PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<PageLink> link, std::uint32_t id, std::uint64_t generation)
      : link_(std::move(link)), id_(id), generation_(generation) {}

  bool send_json(const Json& message) override {
    if (closed_) return false;
    auto link = link_.lock();
    if (!link) return fail();
    Json item = Json::array({"j", id_, message});
    return link->enqueue(generation_, Item{item.dump(-1, ' ', false, Json::error_handler_t::replace)}) || fail();
  }

  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    if (closed_) return false;
    auto link = link_.lock();
    if (!link) return fail();
    return link->enqueue_bytes(generation_, id_, bytes) || fail();
  }

  bool closed() const override { return closed_; }
  std::uint32_t id() const override { return id_; }
  std::size_t queued_bytes() const override {
    auto link = link_.lock();
    return link ? link->queued_bytes() : 0;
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
};

PageLink::PageLink(Deliver deliver, Schedule schedule, int max_in_flight)
    : deliver_(std::move(deliver)), schedule_(std::move(schedule)), max_in_flight_(max_in_flight) {}

void PageLink::send_event(std::string_view event, const Json& payload) {
  std::uint64_t generation;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    id = next_event_id_++;
  }
  Json item = Json::array({"e", event, payload, id});
  enqueue(generation, Item{item.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

ChannelRef PageLink::channel(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto& slot = channels_[id];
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
  page_replaced();
}

void PageLink::page_replaced() {
  std::unordered_map<std::uint32_t, std::weak_ptr<PageChannel>> old;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (const auto& item : items_) queued_bytes_ -= item.queued();
    items_.clear();
    old.swap(channels_);
  }
  for (auto& [id, weak] : old) {
    if (auto ch = weak.lock()) ch->mark_closed();
  }
}

bool PageLink::enqueue(std::uint64_t generation, Item item) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return false;
    queued_bytes_ += item.text.size();
    items_.push_back(std::move(item));
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) schedule_([self = shared_from_this()] { self->flush(); });
  return true;
}

bool PageLink::enqueue_bytes(std::uint64_t generation, std::uint32_t id, std::span<const std::uint8_t> bytes) {
  Item item;
  item.bytes = true;
  item.channel = id;
  item.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return enqueue(generation, std::move(item));
}

bool PageLink::take_front(PageBatch& batch, std::size_t& bytes, bool first) {
  Item& next = items_.front();
  // The closing bracket, and the comma before this item.
  const std::size_t items_used = batch.items.size() + 2;
  if (!next.bytes) {
    if (!first && items_used + next.text.size() > kMaxBatch) return false;
    if (!first) batch.items.push_back(',');
    batch.items += next.text;
    bytes += next.text.size();
    items_.pop_front();
    return true;
  }
  if (!first && items_used + kFragmentHeader > kMaxBatch) return false;
  const std::size_t left = next.queued();
  const std::size_t cut = std::min(left, kMaxBatch - batch.bytes.size());
  if (!first && cut < std::min(left, kSmallestFragment)) return false;
  const std::string_view taken(next.text.data() + next.sent, cut);
  next.sent += cut;
  const bool last = next.sent == next.text.size();
  if (!first) batch.items.push_back(',');
  batch.items += "[\"t\",";
  batch.items += std::to_string(next.channel);
  batch.items.push_back(',');
  batch.items += std::to_string(cut);
  batch.items += last ? ",1]" : ",0]";
  batch.bytes.append(taken);
  bytes += cut;
  if (!last) return false;
  items_.pop_front();
  return true;
}

void PageLink::flush() {
  for (;;) {
    PageBatch batch;
    std::uint64_t generation;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.empty() || in_flight_ >= max_in_flight_) {
        flush_scheduled_ = false;
        return;
      }
      generation = generation_;
      batch.items.push_back('[');
      bool first = true;
      while (!items_.empty() && take_front(batch, bytes, first)) first = false;
      batch.items.push_back(']');
      ++in_flight_;
    }
    deliver_(std::move(batch), [self = shared_from_this(), generation, bytes](bool delivered, std::string unknown) {
      self->batch_done(generation, bytes, delivered, unknown);
    });
  }
}

void PageLink::batch_done(std::uint64_t generation, std::size_t bytes, bool delivered, const std::string& unknown) {
  bool more = false;
  bool current = false;
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    queued_bytes_ -= bytes;
    current = generation == generation_;
    more = !items_.empty() && !flush_scheduled_;
    if (more) flush_scheduled_ = true;
  }
  // A batch that reached no page means there is none to reach: its senders, and every other of
  // this page, learn it now rather than lose what they send next.
  if (current && !delivered) page_replaced();
  // The page answers with the ids of channels it no longer knows (disposed, or of an older load).
  if (current && delivered && !unknown.empty()) {
    Json ids = Json::parse(unknown, nullptr, false);
    if (ids.is_array()) {
      for (const auto& id : ids) {
        if (id.is_number_unsigned()) close_channel(id.get<std::uint32_t>());
      }
    }
  }
  if (more) flush();
}

void PageLink::close_channel(std::uint32_t id) {
  std::shared_ptr<PageChannel> ch;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    ch = it->second.lock();
    channels_.erase(it);
  }
  if (ch) ch->mark_closed();
}

}  // namespace host
