/*
 * Holds the state that threads around a phone connection share, and moves frames from their
 * producers to the loop that sends them. Producers call offer, which queues a frame and wakes the
 * loop; the loop drains the queue with take_frame. The queue, close request, call ids and lagging
 * list have separate mutexes, and no function here holds two of them at once. Results and events
 * go through queue_frame, which closes a session that cannot keep up.
 */
#include "bridge/session.h"

#include <algorithm>
#include <exception>

#include "i18n/catalog.h"
#include "workspace/terminal/manager.h"

namespace quenda::bridge {

BridgeSession::BridgeSession(std::uint64_t connection_id, std::optional<std::string> device_id,
                             std::function<void()> wake)
    : connection_id_(connection_id), device_id_(std::move(device_id)), wake_(std::move(wake)) {}

bool BridgeSession::close() {
  // The exchange lets exactly one of several concurrent callers through. The flag is set before
  // the queue is emptied, so an offer that gets the lock afterwards sees it and adds nothing.
  if (closed_.exchange(true)) return false;
  std::deque<OutgoingFrame> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    // Swapped out so that up to 32 MiB of payloads are freed after the lock is released.
    dropped.swap(queue_);
    queued_bytes_ = 0;
  }
  wake();
  return true;
}

void BridgeSession::wake() const {
  if (wake_) wake_();
}

// Only stores the frame and wakes nobody. Call it before close, whose wake may make the loop look
// for the frame at once.
void BridgeSession::request_close(CloseFrame frame) {
  std::lock_guard lock(close_mutex_);
  close_request_ = std::move(frame);
}

std::optional<CloseFrame> BridgeSession::take_close_request() {
  std::lock_guard lock(close_mutex_);
  return std::exchange(close_request_, std::nullopt);
}

bool BridgeSession::add_in_flight(std::uint64_t id) {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_.insert(id).second;
}

void BridgeSession::remove_in_flight(std::uint64_t id) {
  std::lock_guard lock(in_flight_mutex_);
  in_flight_.erase(id);
}

void BridgeSession::mark_lagging(std::uint32_t channel) {
  std::lock_guard lock(lagging_mutex_);
  // A channel is listed once per refused message, so the same number can appear more than once.
  lagging_.push_back(channel);
}

std::vector<std::uint32_t> BridgeSession::take_lagging() {
  std::lock_guard lock(lagging_mutex_);
  return std::exchange(lagging_, {});
}

BridgeSession::Offer BridgeSession::offer(OutgoingFrame frame) {
  if (closed_.load()) return Offer::closed;
  if (frame.payload.size() > kMaxMessageBytes) return Offer::too_large;
  {
    std::lock_guard lock(queue_mutex_);
    // Checked again under the lock: `close` empties the queue under it once the flag is set.
    if (closed_.load()) return Offer::closed;
    // Both limits may be reached but not passed: with 33,554,000 bytes queued, a 432-byte payload
    // still fits and one of 433 is refused.
    if (queue_.size() >= kQueueFrames || queued_bytes_ + frame.payload.size() > kQueueBytes) return Offer::full;
    queued_bytes_ += frame.payload.size();
    queue_.push_back(std::move(frame));
  }
  // Called after the lock is released, so a loop that wakes at once does not have to wait for it.
  wake();
  return Offer::queued;
}

std::optional<OutgoingFrame> BridgeSession::take_frame() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  OutgoingFrame frame = std::move(queue_.front());
  queue_.pop_front();
  // Must match what offer added, or the byte count would drift and the limit with it.
  queued_bytes_ -= frame.payload.size();
  return frame;
}

bool BridgeSession::has_frames() const {
  std::lock_guard lock(queue_mutex_);
  return !queue_.empty();
}

void BridgeSessions::insert(std::shared_ptr<BridgeSession> session) {
  std::lock_guard lock(mutex_);
  // Read before the pointer is moved into the map. A second session with the same id replaces the
  // first.
  const std::uint64_t id = session->connection_id();
  sessions_.insert_or_assign(id, std::move(session));
}

void BridgeSessions::erase(std::uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(connection_id);
}

std::vector<std::shared_ptr<BridgeSession>> BridgeSessions::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<BridgeSession>> found;
  found.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) found.push_back(session);
  return found;
}

std::vector<std::shared_ptr<BridgeSession>> BridgeSessions::of_device(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<BridgeSession>> found;
  for (const auto& [id, session] : sessions_) {
    // Sessions admitted without a device id match no request.
    if (session->device_id() && *session->device_id() == device_id) found.push_back(session);
  }
  return found;
}

std::size_t BridgeSessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<std::string> queue_frame(BridgeSession& session, OutgoingFrame frame) {
  switch (session.offer(std::move(frame))) {
    case BridgeSession::Offer::queued: return std::nullopt;
    case BridgeSession::Offer::closed: return i18n::tr("native.error.bridgeDisconnected");
    case BridgeSession::Offer::too_large:
    case BridgeSession::Offer::full: break;
  }
  // A lost result or event cannot be made up for later, so the session ends instead of going on
  // with a gap.
  session.close();
  return i18n::tr("native.error.bridgeLagging");
}

void send_result(BridgeSession& session, std::uint64_t id, const RemoteOutcome& outcome) {
  (void)queue_frame(session, {false, result_frame(id, outcome)});
}

RemoteCallDispatcher unavailable_remote_calls() {
  return [](const std::shared_ptr<BridgeSession>&, const std::string& method, const nlohmann::json&) -> RemoteOutcome {
    return RemoteFailure{"command `" + method + "` is not available in this build"};
  };
}

// Takes the job by value, which keeps the session and dispatcher alive for the whole call. A
// session that has already closed skips the call, but its id and permits are still given back.
void run_session_call(CallJob job) noexcept {
  BridgeSession& session = *job.session;
  if (!session.closed()) {
    RemoteOutcome outcome = RemoteFailure{};
    // An exception leaving this noexcept function would end the process, so whatever the
    // dispatcher throws becomes an error text for the phone.
    try {
      outcome = (*job.dispatcher)(job.session, job.method, job.args);
    } catch (const std::exception& e) {
      outcome = RemoteFailure{"command `" + job.method + "` failed: " + e.what()};
    } catch (...) {
      outcome = RemoteFailure{"command `" + job.method + "` failed"};
    }
    send_result(session, job.id, outcome);
  }
  // Until here the id counts as in flight; the permits go back only after it has left.
  session.remove_in_flight(job.id);
  job.session_permit.release();
  job.shared_permit.release();
}

void release_connection_views(terminal::TerminalManager& terminals, std::uint64_t connection_id) {
  const auto owner = terminal::ViewOwner::remote_connection(connection_id);
  for (const terminal::TerminalInfo& info : terminals.list()) {
    auto found = terminals.find(info.id);
    // A terminal whose lookup fails is skipped, and the others are still unsubscribed.
    if (found.ok()) found.value().output->unsubscribe(owner);
  }
  terminals.release_remote_views(connection_id);
}

void forward_app_event(const BridgeSessions& sessions, std::string_view name, std::string_view payload) {
  const std::string frame = event_frame(name, payload);
  // The frame is built once and copied for each session. all returns its own list, so queue_frame
  // can close a slow session without the registry lock held, and the remaining sessions still get
  // the event.
  for (const auto& session : sessions.all()) (void)queue_frame(*session, {false, frame});
}

}  // namespace quenda::bridge
