#include "host/page_link.h"

#include <glib.h>

namespace host {

class PageLink::PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<PageLink> link, std::uint32_t id, std::uint64_t generation)
      : link_(std::move(link)), id_(id), generation_(generation) {}

  bool send_json(const Json& message) override {
    if (closed_) return false;
    auto link = link_.lock();
    if (!link) return fail();
    Json item = Json::array({"j", id_, message});
    return link->enqueue(generation_, item.dump(-1, ' ', false, Json::error_handler_t::replace)) || fail();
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

PageLink::PageLink(Evaluate evaluate, Schedule schedule)
    : evaluate_(std::move(evaluate)), schedule_(std::move(schedule)) {}

void PageLink::send_event(std::string_view event, const Json& payload) {
  std::uint64_t generation;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    id = next_event_id_++;
  }
  Json item = Json::array({"e", event, payload, id});
  enqueue(generation, item.dump(-1, ' ', false, Json::error_handler_t::replace));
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
    for (const auto& item : items_) queued_bytes_ -= item.size();
    items_.clear();
    old.swap(channels_);
  }
  for (auto& [id, weak] : old) {
    if (auto ch = weak.lock()) ch->mark_closed();
  }
}

bool PageLink::enqueue(std::uint64_t generation, std::string item) {
  std::vector<std::string> items;
  items.push_back(std::move(item));
  return push(generation, std::move(items));
}

bool PageLink::push(std::uint64_t generation, std::vector<std::string> items) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return false;
    for (auto& item : items) {
      queued_bytes_ += item.size();
      items_.push_back(std::move(item));
    }
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) schedule_([self = shared_from_this()] { self->flush(); });
  return true;
}

bool PageLink::enqueue_bytes(std::uint64_t generation, std::uint32_t id, std::span<const std::uint8_t> bytes) {
  // Fragments of one message are queued together, so no other message lands between them.
  std::vector<std::string> fragments;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(kFragmentBytes, bytes.size() - offset);
    gchar* b64 = g_base64_encode(bytes.data() + offset, n);
    offset += n;
    std::string item = "[\"b\",";
    item += std::to_string(id);
    item += ",\"";
    item += b64;
    item += offset >= bytes.size() ? "\",1]" : "\",0]";
    g_free(b64);
    fragments.push_back(std::move(item));
  } while (offset < bytes.size());
  return push(generation, std::move(fragments));
}

void PageLink::flush() {
  for (;;) {
    std::string batch;
    std::uint64_t generation;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.empty() || in_flight_ >= kMaxInFlight) {
        flush_scheduled_ = false;
        return;
      }
      generation = generation_;
      batch.push_back('[');
      bool first = true;
      while (!items_.empty()) {
        const std::string& next = items_.front();
        if (!first && batch.size() + next.size() + 2 > kMaxBatch) break;
        if (!first) batch.push_back(',');
        batch += next;
        bytes += next.size();
        items_.pop_front();
        first = false;
      }
      batch.push_back(']');
      ++in_flight_;
    }
    evaluate_(std::move(batch), [self = shared_from_this(), generation, bytes](std::string result) {
      self->batch_done(generation, bytes, result);
    });
  }
}

void PageLink::batch_done(std::uint64_t generation, std::size_t bytes, const std::string& result) {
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
  // The page answers with the ids of channels it no longer knows (disposed, or of an older load).
  if (current && !result.empty()) {
    Json unknown = Json::parse(result, nullptr, false);
    if (unknown.is_array()) {
      for (const auto& id : unknown) {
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
