/*
 * Keeps the latest output of a session in a fixed ring and passes it on to the subscribers.
 * Appended bytes go into the ring, are counted as unacknowledged for each subscriber and are then
 * sent; acknowledgements lower the counts, and wait_for_room holds its caller while a subscriber
 * is too far behind. subscribe_mutex_ keeps replays, live output and messages in one order, and
 * mutex_ guards the ring, the subscribers and the flow record. Where both are needed
 * subscribe_mutex_ comes first, and mutex_ is released before anything is sent.
 */
#include "workspace/terminal/output.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "lib/log.h"

namespace quenda::terminal {

namespace {

// Cursor-position reports, device-attribute requests and colour queries. Replayed from the ring
// they would make the consumer's terminal emulator answer them into the shell a second time.
constexpr std::array<std::string_view, 10> terminal_queries{
    "\x1b[6n",       "\x1b[?6n",          "\x1b[c",        "\x1b[0c",
    "\x1b[>c",       "\x1b[>0c",          "\x1b]10;?\x07", "\x1b]10;?\x1b\\",
    "\x1b]11;?\x07", "\x1b]11;?\x1b\\"};

}  // namespace

// Goes out ahead of the replayed bytes: `length` says how many of the bytes that follow are
// replay, and `offset` where the first of them stands in the session's whole output.
host::Json replay_message(std::uint64_t length, std::uint64_t offset) {
  return host::Json{{"length", length}, {"offset", offset}, {"type", "replay"}};
}

host::Json detached_message() { return host::Json{{"type", "detached"}, {"reason", "lagged"}}; }

host::Json exit_message(std::int32_t code, bool early, const std::optional<std::string>& signal) {
  return host::Json{{"code", code},
                    {"early", early},
                    {"signal", signal ? host::Json(*signal) : host::Json(nullptr)},
                    {"type", "exit"}};
}

// The first subscriber starts with nothing unacknowledged, since there is no earlier output to
// replay to it.
OutputState::OutputState(ViewOwner owner, host::ChannelRef channel) : ring_(kRingBytes) {
  subscribers_.emplace(owner, Subscriber{std::move(channel), 0, std::nullopt});
}

// Listening is a second step because weak_from_this gives an empty pointer inside the constructor,
// before a shared_ptr owns the object. An instance made without this function would receive no
// acknowledgements from its first channel.
std::shared_ptr<OutputState> OutputState::create(ViewOwner owner, host::ChannelRef channel) {
  auto output = std::make_shared<OutputState>(owner, channel);
  output->listen_for_acknowledgements(owner, channel);
  return output;
}

void OutputState::listen_for_acknowledgements(ViewOwner owner, const host::ChannelRef& channel) {
  if (!channel) return;
  // The channel holds only a weak reference back, and knows itself by address alone: a channel
  // replaced by a newer one acknowledges nothing of the newer one's.
  channel->on_acknowledged([weak = weak_from_this(), raw = channel.get(), owner](std::uint64_t bytes) {
    // A successful lock keeps the object alive for the length of the call; once the session's
    // output is gone the acknowledgement is dropped.
    if (auto output = weak.lock()) output->acknowledge_from(raw, owner, bytes);
  });
}

// Copies the ring oldest byte first, in up to two pieces; callers hold mutex_. With a capacity of
// 10, start 7 and size 6, `first` is 3: positions 7 to 9 are copied, then 0 to 2.
std::vector<std::uint8_t> OutputState::ring_bytes() const {
  std::size_t first = std::min(ring_size_, kRingBytes - ring_start_);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(ring_size_);
  bytes.insert(bytes.end(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_start_),
               ring_.begin() + static_cast<std::ptrdiff_t>(ring_start_ + first));
  bytes.insert(bytes.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_size_ - first));
  return bytes;
}

// False means that the output is closed. A channel that fails during the replay is unsubscribed
// again and the answer is still true. subscribe_mutex_ stays held through the replay, so that
// append_bytes can't send newer bytes ahead of older ones.
bool OutputState::subscribe(ViewOwner owner, host::ChannelRef channel) {
  std::lock_guard subscribing(subscribe_mutex_);
  if (closed_.load()) return false;
  std::vector<std::uint8_t> snapshot;
  std::uint64_t offset;
  {
    std::lock_guard lock(mutex_);
    snapshot = ring_bytes();
    // With 1,000 bytes produced so far and 300 in the ring, the replay starts at offset 700.
    offset = total_ - snapshot.size();
    // The replayed bytes count as sent: a consumer that never acknowledges them is held to the
    // same limit as for live output.
    subscribers_.insert_or_assign(owner, Subscriber{channel, snapshot.size(), std::nullopt});
  }
  // Set up before the first send, so that an acknowledgement of the replay finds its listener.
  listen_for_acknowledgements(owner, channel);
  bool sent = channel->send_json(replay_message(snapshot.size(), offset));
  if (sent && !snapshot.empty()) sent = channel->send_bytes(snapshot);
  if (!sent) unsubscribe(owner);
  // The owner's previous channel may have been what wait_for_room was waiting for, and it has just
  // been replaced.
  wake_.notify_all();
  return true;
}

// Takes mutex_ itself, so callers must have released it. The wake-up matters because the
// subscriber removed may be the one holding the output back.
void OutputState::unsubscribe(ViewOwner owner) {
  {
    std::lock_guard lock(mutex_);
    subscribers_.erase(owner);
  }
  wake_.notify_all();
}

void OutputState::acknowledge(ViewOwner owner, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto found = subscribers_.find(owner);
  if (found != subscribers_.end()) forget(found->second, bytes);
}

void OutputState::acknowledge_from(const host::Channel* channel, ViewOwner owner, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto found = subscribers_.find(owner);
  if (found != subscribers_.end() && found->second.channel.get() == channel) forget(found->second, bytes);
}

// Needs mutex_ held. Acknowledging more than is outstanding stops at 0: 150 against 100 leaves 0,
// not a wrapped number. A waiter is woken once the count is down to kAckWakePoint, not for each
// small acknowledgement on the way.
void OutputState::forget(Subscriber& subscriber, std::uint64_t bytes) {
  subscriber.unacked -= std::min(bytes, subscriber.unacked);
  if (subscriber.unacked <= kAckWakePoint) {
    subscriber.over_limit_since.reset();
    wake_.notify_all();
  }
}

// No value means not subscribed, while 0 means that nothing is outstanding.
std::optional<std::uint64_t> OutputState::unacknowledged(ViewOwner owner) {
  std::lock_guard lock(mutex_);
  auto found = subscribers_.find(owner);
  if (found == subscribers_.end()) return std::nullopt;
  return found->second.unacked;
}

// Forgives what is outstanding without removing anybody. Later output is counted again from 0.
void OutputState::release_flow_control() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [owner, subscriber] : subscribers_) {
      subscriber.unacked = 0;
      subscriber.over_limit_since.reset();
    }
  }
  wake_.notify_all();
}

bool OutputState::is_subscriber(ViewOwner owner) {
  // The desktop passes without a lookup, even after close; a remote owner needs an entry in the
  // map and an output still open.
  if (!owner.remote) return true;
  if (closed_.load()) return false;
  std::lock_guard lock(mutex_);
  return subscribers_.contains(owner);
}

// Blocks while a subscriber has more than kUnackedLimit bytes outstanding. The desktop may hold
// the output back for as long as it needs; a remote one is dropped after kRemoteLagLimit over the
// limit, so that a poor connection can't stall the session for good.
void OutputState::wait_for_room() {
  std::unique_lock lock(mutex_);
  bool waited = false;
  bool timed_out = false;
  while (true) {
    Clock::time_point now = Clock::now();
    // Also the longest single wait. A channel that closes without waking this thread is noticed on
    // the next round at the latest.
    Clock::duration timeout = kRemoteLagLimit;
    bool must_wait = false;
    std::uint64_t most_unacked = 0;
    std::vector<host::ChannelRef> lagged;
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      auto& [owner, subscriber] = *it;
      // A page that went away without unsubscribing would otherwise hold the stream forever.
      if (subscriber.channel->closed()) {
        it = subscribers_.erase(it);
        continue;
      }
      most_unacked = std::max(most_unacked, subscriber.unacked);
      if (subscriber.unacked <= kUnackedLimit) {
        subscriber.over_limit_since.reset();
      } else if (!owner.remote) {
        must_wait = true;
      } else {
        if (!subscriber.over_limit_since) subscriber.over_limit_since = now;
        Clock::duration over = now - *subscriber.over_limit_since;
        if (over >= kRemoteLagLimit) {
          // The channel is moved out before its entry is erased, so that it can still be told why
          // it was detached.
          lagged.push_back(std::move(subscriber.channel));
          it = subscribers_.erase(it);
          continue;
        }
        must_wait = true;
        // Sleeps until the nearest deadline: if the limit were 10 s, remotes over it for 4 s and 7
        // s would give a wait of 3 s.
        timeout = std::min(timeout, kRemoteLagLimit - over);
      }
      ++it;
    }
    if (!lagged.empty()) {
      // Sending happens without mutex_. The subscribers may change meanwhile, so the round starts
      // again from the beginning.
      lock.unlock();
      for (const host::ChannelRef& channel : lagged) {
        channel->send_json(detached_message());
        log_raw("Ponte iPhone: assinante remoto desligado por atraso.\n");
      }
      lagged.clear();
      lock.lock();
      continue;
    }
    if (!must_wait) {
      if (waited) {
        flow_.waiting = false;
        flow_.resumed_with = most_unacked;
        flow_.resumed_at_time_limit = timed_out;
      }
      return;
    }
    // One call counts as one stall, however many times it goes back to sleep.
    if (!waited) {
      waited = true;
      ++flow_.stalls;
      flow_.waiting = true;
    }
    // Why the wait ended decides nothing here: the loop examines the subscribers again, which also
    // covers spurious wake-ups. `timed_out` just feeds the flow record.
    timed_out = wake_.wait_for(lock, timeout) == std::cv_status::timeout;
  }
}

OutputState::FlowRecord OutputState::flow_record() {
  std::lock_guard lock(mutex_);
  return flow_;
}

// Needs mutex_ held. The channels are returned as copies, so the caller can send after unlocking
// even if a subscriber is removed in between. The count stops at UINT64_MAX instead of wrapping.
OutputState::Deliveries OutputState::count_delivery(std::uint64_t bytes) {
  Deliveries deliveries;
  deliveries.reserve(subscribers_.size());
  for (auto& [owner, subscriber] : subscribers_) {
    subscriber.unacked += std::min(bytes, UINT64_MAX - subscriber.unacked);
    deliveries.emplace_back(owner, subscriber.channel);
  }
  return deliveries;
}

// Overwrites queries with zero bytes instead of cutting them out, so ring sizes and offsets stay
// right. Live subscribers still receive the original bytes.
void OutputState::blank_queries(std::size_t dropped) {
  auto at = [this](std::size_t i) -> std::uint8_t& { return ring_[(ring_start_ + i) % kRingBytes]; };
  // blank_position_ counts from the ring's oldest byte, so it moves back by what was dropped: 50
  // becomes 30 after 20 bytes have left.
  std::size_t i = blank_position_ > dropped ? blank_position_ - dropped : 0;
  while (i < ring_size_) {
    // Straight to the next escape byte, one contiguous piece of the ring at a time.
    std::size_t physical = (ring_start_ + i) % kRingBytes;
    std::size_t piece = std::min(ring_size_ - i, kRingBytes - physical);
    const std::uint8_t* from = ring_.data() + physical;
    const void* escape = std::memchr(from, 0x1b, piece);
    if (escape == nullptr) {
      i += piece;
      continue;
    }
    i += static_cast<std::size_t>(static_cast<const std::uint8_t*>(escape) - from);
    std::size_t remaining = ring_size_ - i;
    auto matches = [&](std::string_view query, std::size_t length) {
      for (std::size_t k = 0; k < length; ++k) {
        if (at(i + k) != static_cast<std::uint8_t>(query[k])) return false;
      }
      return true;
    };
    auto whole = std::find_if(terminal_queries.begin(), terminal_queries.end(),
                              [&](std::string_view q) { return q.size() <= remaining && matches(q, q.size()); });
    if (whole != terminal_queries.end()) {
      for (std::size_t k = 0; k < whole->size(); ++k) at(i + k) = 0;
      i += whole->size();
      continue;
    }
    // A query cut off by the end of the output so far: look again when more arrives.
    bool partial = std::any_of(terminal_queries.begin(), terminal_queries.end(),
                               [&](std::string_view q) { return remaining <= q.size() && matches(q, remaining); });
    // If the output ends in "\x1b[6", the scan stops at that escape byte. When "n" arrives, the
    // next call begins there and blanks the four bytes together.
    if (partial) {
      blank_position_ = i;
      return;
    }
    // This escape byte begins something else, such as a colour change, so the search goes on just
    // after it.
    ++i;
  }
  blank_position_ = ring_size_;
}

std::optional<OutputState::Clock::time_point> OutputState::last_output() {
  std::lock_guard lock(mutex_);
  return last_output_;
}

void OutputState::append_bytes(std::span<const std::uint8_t> bytes) {
  std::lock_guard subscribing(subscribe_mutex_);
  Deliveries deliveries;
  {
    std::lock_guard lock(mutex_);
    total_ += bytes.size();
    last_output_ = Clock::now();
    std::size_t dropped = 0;
    std::span<const std::uint8_t> kept = bytes;
    // A piece as large as the ring replaces its contents. With a capacity of 10, 6 bytes held and
    // 12 arriving, `dropped` is 6 + 12 - 10 = 8, which includes bytes that never enter the ring.
    if (kept.size() >= kRingBytes) {
      dropped = ring_size_ + kept.size() - kRingBytes;
      kept = kept.last(kRingBytes);
      ring_start_ = 0;
      ring_size_ = 0;
    }
    // Makes room by moving the start over the oldest bytes: capacity 10, 8 held and 5 arriving
    // overflow by 3, leaving 5 old bytes and 5 new ones.
    std::size_t overflow = ring_size_ + kept.size() > kRingBytes
                               ? ring_size_ + kept.size() - kRingBytes : 0;
    ring_start_ = (ring_start_ + overflow) % kRingBytes;
    ring_size_ -= overflow;
    dropped += overflow;
    std::size_t end = (ring_start_ + ring_size_) % kRingBytes;
    std::size_t first = std::min(kept.size(), kRingBytes - end);
    std::copy_n(kept.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(end));
    std::copy(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end(), ring_.begin());
    ring_size_ += kept.size();
    // Done under the same lock as the copy, so no snapshot sees a complete query before it is
    // blanked.
    blank_queries(dropped);
    // Counts the whole piece, even what the ring didn't keep, because the whole piece is sent.
    // Counting comes before sending, so that a quick acknowledgement has something to subtract
    // from.
    deliveries = count_delivery(bytes.size());
  }
  for (const auto& [owner, channel] : deliveries) {
    if (!channel->send_bytes(bytes)) unsubscribe(owner);
  }
}

// Messages share the order of the output but are not counted and don't enter the ring, so a later
// replay doesn't repeat them.
void OutputState::append_message(const host::Json& message) {
  std::lock_guard subscribing(subscribe_mutex_);
  Deliveries deliveries;
  {
    std::lock_guard lock(mutex_);
    deliveries = count_delivery(0);
  }
  for (const auto& [owner, channel] : deliveries) {
    if (!channel->send_json(message)) unsubscribe(owner);
  }
}

// Refuses new subscriptions from here on. Existing entries stay in the map.
void OutputState::close() {
  closed_.store(true);
  wake_.notify_all();
}

std::vector<std::uint8_t> OutputState::ring_snapshot() {
  std::lock_guard lock(mutex_);
  return ring_bytes();
}

}  // namespace quenda::terminal
