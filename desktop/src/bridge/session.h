// One open bridge session as everything but its loop sees it: the state shared by the loop, its
// calls, its channels and the registry; the bounded queue every frame to the phone goes through;
// and the jobs that run the phone's calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/channel_registry.h"
#include "bridge/frames.h"
#include "bridge/limiter.h"

namespace quenda::terminal {
class TerminalManager;
}

namespace quenda::bridge {

// What the outgoing queue holds for one session, besides its 1 MiB per frame.
inline constexpr std::size_t kQueueFrames = 4096;
inline constexpr std::size_t kQueueBytes = 32 * 1024 * 1024;

// Calls in flight: per session, and over all sessions together.
inline constexpr std::size_t kSessionCalls = 16;
inline constexpr std::size_t kSharedCalls = 128;

// One WebSocket message to the phone.
struct OutgoingFrame {
  bool binary = false;
  std::string payload;
};

// The close frame a session ends with when something outside it ended it.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

class BridgeSession {
 public:
  // `wake` tells the session's loop to look at the session again; any thread, never blocks.
  BridgeSession(std::uint64_t connection_id, std::optional<std::string> device_id, std::function<void()> wake);

  std::uint64_t connection_id() const noexcept { return connection_id_; }
  // The device id of a "device" admission; none for "token" and "open".
  const std::optional<std::string>& device_id() const noexcept { return device_id_; }

  bool closed() const noexcept { return closed_.load(); }
  // Marks the session closed for good, drops the frames still queued and wakes the loop, which
  // ends the connection. True for the call that closed it.
  bool close();
  void wake() const;

  // Stores the close frame the loop sends when it ends because of `close`, replacing an earlier
  // one.
  void request_close(CloseFrame frame);
  std::optional<CloseFrame> take_close_request();

  // Call ids accepted and not yet finished. `add_in_flight` is false when the id is there already.
  bool add_in_flight(std::uint64_t id);
  void remove_in_flight(std::uint64_t id);

  // Which terminal sends its output to which of the phone's channels.
  ChannelRegistry& channel_registry() noexcept { return channel_registry_; }

  // Channels dropped because the queue refused their frames, told to the phone by the loop.
  void mark_lagging(std::uint32_t channel);
  std::vector<std::uint32_t> take_lagging();

  enum class Offer { queued, closed, too_large, full };
  // Offers a frame to the queue without waiting and without closing anything. A payload over
  // 1 MiB, or one that would take the queue over 4096 frames or 32 MiB, is refused.
  Offer offer(OutgoingFrame frame);
  // The loop's side: the oldest queued frame, if any.
  std::optional<OutgoingFrame> take_frame();
  bool has_frames() const;

 private:
  const std::uint64_t connection_id_;
  const std::optional<std::string> device_id_;
  const std::function<void()> wake_;
  std::atomic<bool> closed_{false};

  mutable std::mutex queue_mutex_;
  std::deque<OutgoingFrame> queue_;
  std::size_t queued_bytes_ = 0;

  std::mutex close_mutex_;
  std::optional<CloseFrame> close_request_;
  std::mutex in_flight_mutex_;
  std::set<std::uint64_t> in_flight_;
  std::mutex lagging_mutex_;
  std::vector<std::uint32_t> lagging_;
  ChannelRegistry channel_registry_;
};

// The open sessions by connection id. Readers copy the sessions they want out and work on them
// after the lock is released.
class BridgeSessions {
 public:
  void insert(std::shared_ptr<BridgeSession> session);
  void erase(std::uint64_t connection_id);
  std::vector<std::shared_ptr<BridgeSession>> all() const;
  // The sessions admitted with exactly this device id.
  std::vector<std::shared_ptr<BridgeSession>> of_device(std::string_view device_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<BridgeSession>> sessions_;
};

// Puts a result or event frame on the session's queue without waiting: none when queued, else
// the error text. A closed session answers "native.error.bridgeDisconnected"; a frame over 1 MiB
// or a full queue closes the session and answers "native.error.bridgeLagging".
std::optional<std::string> queue_frame(BridgeSession& session, OutgoingFrame frame);

// Queues the result frame of call `id`; a refused frame is lost.
void send_result(BridgeSession& session, std::uint64_t id, const RemoteOutcome& outcome);

// Runs one remote method for a session: (session, method, arguments) → value or error text.
// Called from the session's ordered worker and from the blocking pool, so it must be safe to call
// from several threads at once; it must not throw.
using RemoteCallDispatcher =
    std::function<RemoteOutcome(const std::shared_ptr<BridgeSession>& session, const std::string& method,
                                const nlohmann::json& args)>;

// A dispatcher that answers every method as not available: for a bridge whose calls are not what
// is being looked at.
RemoteCallDispatcher unavailable_remote_calls();

// One accepted call, holding its two permits until it has run.
struct CallJob {
  std::string method;
  nlohmann::json args;
  Permit shared_permit;
  Permit session_permit;
  std::shared_ptr<BridgeSession> session;
  std::shared_ptr<const RemoteCallDispatcher> dispatcher;
  std::uint64_t id = 0;
};

// Runs the job unless its session has closed, queues its result, then forgets its id and gives
// both permits back, in that order.
void run_session_call(CallJob job) noexcept;

// The end of a connection on the terminals: its output subscriptions go, and every view it held
// returns to the desktop at its remembered size.
void release_connection_views(terminal::TerminalManager& terminals, std::uint64_t connection_id);

// Queues one application event to every open session as {"type":"event","name","payload"}; a
// session that refuses it has closed or is closing.
void forward_app_event(const BridgeSessions& sessions, std::string_view name, std::string_view payload);

}  // namespace quenda::bridge
