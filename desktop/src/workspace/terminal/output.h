// A session's output: the ring of its newest bytes, the consumers subscribed to the stream, and
// the acknowledgement counts that hold the producer back when a consumer falls behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/ipc.h"

namespace quenda::terminal {

// Who consumes a session's output or holds its view: the desktop page, or one connection of the
// remote bridge by the id the bridge gave it.
struct ViewOwner {
  bool remote = false;
  std::uint64_t connection = 0;  // meaningful only for a remote owner

  static constexpr ViewOwner desktop() noexcept { return {}; }
  static constexpr ViewOwner remote_connection(std::uint64_t id) noexcept { return {true, id}; }
  bool operator==(const ViewOwner&) const = default;
  auto operator<=>(const ViewOwner&) const = default;
};

inline constexpr std::size_t kRingBytes = 262'144;
inline constexpr std::uint64_t kUnackedLimit = 524'288;  // more than this is over the limit
inline constexpr std::uint64_t kAckWakePoint = 131'072;
inline constexpr std::chrono::seconds kRemoteLagLimit{3};

// The stream's channel messages.
host::Json replay_message(std::uint64_t length, std::uint64_t offset);
host::Json detached_message();
host::Json exit_message(std::int32_t code, bool early, const std::optional<std::string>& signal);

class OutputState : public std::enable_shared_from_this<OutputState> {
 public:
  using Clock = std::chrono::steady_clock;

  // A new stream with `owner` as its only consumer: nothing to replay, nothing unacknowledged.
  // Its acknowledgements count only through acknowledge(); create() also hears them from the
  // channel itself.
  OutputState(ViewOwner owner, host::ChannelRef channel);
  // A new stream as above that also takes `owner`'s acknowledgements from its channel, where the
  // channel carries them (the desktop window's does, past the window's main loop).
  static std::shared_ptr<OutputState> create(ViewOwner owner, host::ChannelRef channel);

  // Makes `channel` the consumer of `owner` (replacing an earlier one, which hears nothing more)
  // and sends it the replay: the ring, then everything appended after it, with no byte missing or
  // repeated. False, keeping nothing, once the session's process has ended. The channel's own
  // acknowledgements count for `owner` for as long as it is that owner's consumer.
  bool subscribe(ViewOwner owner, host::ChannelRef channel);
  void unsubscribe(ViewOwner owner);
  // Forgets `bytes` of what `owner` was sent; an unknown owner changes nothing.
  void acknowledge(ViewOwner owner, std::uint64_t bytes);
  // Bytes sent to `owner` and not yet acknowledged; none when it is not a subscriber.
  std::optional<std::uint64_t> unacknowledged(ViewOwner owner);
  // Counts everything as acknowledged, so an ending process is never held back.
  void release_flow_control();
  bool is_subscriber(ViewOwner owner);

  // For the session's pump. Blocks while a consumer is over the unacknowledged limit: the desktop
  // for as long as it stays there, a remote one until it has been there for 3 s, when it is
  // detached and told so.
  void wait_for_room();
  // Appends output to the ring and sends it to every consumer.
  void append_bytes(std::span<const std::uint8_t> bytes);
  // Sends one JSON message to every consumer.
  void append_message(const host::Json& message);
  // Marks the process ended; later subscriptions are refused.
  void close();
  bool closed() const noexcept { return closed_.load(); }

  // How flow control held the pump back so far.
  struct FlowRecord {
    std::uint64_t stalls = 0;        // times the pump waited for a consumer to acknowledge
    bool waiting = false;            // it waits now
    std::uint64_t resumed_with = 0;  // the most any consumer had unacknowledged when it last went on
    bool resumed_at_time_limit = false;  // it went on when its longest wait ran out, not when woken
  };
  FlowRecord flow_record();

  // When output was last appended; none before the first.
  std::optional<Clock::time_point> last_output();

  // The ring as a new subscriber would get it, terminal queries blanked.
  std::vector<std::uint8_t> ring_snapshot();

 private:
  struct Subscriber {
    host::ChannelRef channel;
    std::uint64_t unacked = 0;
    std::optional<Clock::time_point> over_limit_since;
  };
  using Deliveries = std::vector<std::pair<ViewOwner, host::ChannelRef>>;

  Deliveries count_delivery(std::uint64_t bytes);  // output lock held
  void listen_for_acknowledgements(ViewOwner owner, const host::ChannelRef& channel);
  // acknowledge(), when `channel` is still `owner`'s consumer.
  void acknowledge_from(const host::Channel* channel, ViewOwner owner, std::uint64_t bytes);
  void forget(Subscriber& subscriber, std::uint64_t bytes);  // output lock held
  void blank_queries(std::size_t dropped);          // output lock held
  std::vector<std::uint8_t> ring_bytes() const;     // output lock held

  std::mutex subscribe_mutex_;  // a subscription's snapshot and replay against delivery
  std::mutex mutex_;            // everything below
  std::condition_variable wake_;
  std::vector<std::uint8_t> ring_;  // circular, kRingBytes once full
  std::size_t ring_start_ = 0;
  std::size_t ring_size_ = 0;
  std::uint64_t total_ = 0;
  std::optional<Clock::time_point> last_output_;
  std::size_t blank_position_ = 0;
  std::map<ViewOwner, Subscriber> subscribers_;
  FlowRecord flow_;
  std::atomic<bool> closed_{false};
};

}  // namespace quenda::terminal
