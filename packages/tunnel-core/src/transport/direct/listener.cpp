/*
 * Admits peers on established QUIC connections by their certificate key, sorts the streams they
 * open and limits what an unregistered peer may do. The accept loop pops a connection, admit()
 * turns it into a session or closes it, and the session waits in a queue for accept(). An admitted
 * session runs one task that routes streams by their first byte and another that cleans up when
 * the connection ends; a restricted one also rechecks its right to stay on a timer. Sessions sit
 * in the endpoint's admission map, whose lock and the session's own are taken one after the other
 * here, never nested.
 */
#include "transport/direct/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/direct/stream.h"

namespace quenda::tunnel::transport::direct {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr int default_accept_queue = 32;
// Data streams a session holds for accept_stream(). With eight queued, the push of the ninth
// suspends in dispatch().
constexpr std::size_t data_room = 8;
// Connections past their handshake waiting for the accept loop.
constexpr std::size_t handshaken_room = 32;
// The first byte of a stream, read by dispatch(), is one of these two kinds; a stream with any
// other value is refused.
constexpr std::uint8_t control_kind = 'C';
constexpr std::uint8_t data_kind = 'D';

asio::any_io_executor executor_of(const std::shared_ptr<Connection>& connection) {
  return connection->executor();
}

}  // namespace

// Session

DirectSession::DirectSession(std::shared_ptr<Endpoint> endpoint,
                             std::shared_ptr<Connection> connection, std::string peer_key,
                             std::shared_ptr<DirectListener> listener)
    : endpoint_(std::move(endpoint)),
      connection_(std::move(connection)),
      peer_key_(std::move(peer_key)),
      listener_(listener),
      data_(executor_of(connection_), data_room),
      control_(executor_of(connection_), 1) {}

// The queue is closed by connection_ended(), so a waiting caller gets the reason the connection
// ended, and plain Errc::closed if none is known. Streams still queued at that moment are refused,
// not delivered.
asio::awaitable<std::shared_ptr<Stream>> DirectSession::accept_stream() {
  auto [failure, stream] = co_await data_.async_pop(asio::as_tuple(asio::use_awaitable));
  if (failure == async::Errc::closed) throw err().value_or(Error(make_error_code(Errc::closed)));
  if (failure) throw boost::system::system_error(failure);
  co_return stream;
}

asio::awaitable<std::shared_ptr<Stream>> DirectSession::accept_control() {
  auto [failure, stream] = co_await control_.async_pop(asio::as_tuple(asio::use_awaitable));
  if (failure == async::Errc::closed) throw err().value_or(Error(make_error_code(Errc::closed)));
  if (failure) throw boost::system::system_error(failure);
  co_return stream;
}

void DirectSession::close() { close_with(code::closed, "closed"); }

asio::awaitable<void> DirectSession::wait_done() {
  co_await connection_->ended().async_wait(asio::use_awaitable);
}

bool DirectSession::done() const { return connection_->has_ended(); }

// Asks the connection, not finished_: the reason is available as soon as the connection has ended,
// even if connection_ended() has not run yet. Before that there is no error, also after close()
// was called.
std::optional<Error> DirectSession::err() const {
  if (!connection_->has_ended()) return std::nullopt;
  return session_error(connection_->report());
}

Address DirectSession::local_addr() const { return connection_->local_addr(); }
Address DirectSession::remote_addr() const { return connection_->remote_addr(); }

bool DirectSession::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool DirectSession::restricted_check_pending() const {
  std::lock_guard lock(mutex_);
  return check_pending_;
}

// Clearing check_pending_ makes the restricted_checks() task leave at its next wake-up instead of
// closing or promoting a session already being closed. The session's lock is released before
// untrack() takes the admission lock.
void DirectSession::close_with(std::uint64_t code, std::string reason) {
  {
    std::lock_guard lock(mutex_);
    check_pending_ = false;
  }
  connection_->close(code, std::move(reason));
  untrack();
}

// Runs both on close and at the connection's end, so it must be repeatable: a second erase finds
// nothing, and counted_restricted_ lets the restricted count drop once per session. The caller
// needs a live shared_ptr to the session, since shared_from_this() is used.
void DirectSession::untrack() {
  auto& admission = endpoint_->admission();
  // Declared before the lock, so it is destroyed after it: if the map held the last other
  // reference, the session is not destroyed while the admission lock is held.
  std::shared_ptr<DirectSession> self = shared_from_this();
  std::lock_guard lock(admission.mutex);
  auto found = admission.sessions.find(peer_key_);
  if (found != admission.sessions.end() && found->second.erase(self) > 0) {
    if (found->second.empty()) admission.sessions.erase(found);
  }
  if (counted_restricted_) {
    counted_restricted_ = false;
    --admission.restricted;
  }
}

// Turns a restricted session into a registered one and returns whether this call did it; a
// finished or already registered session gives false. The pending check is cancelled, and the
// session gives back its restricted place: with four of four taken, promoting one leaves three and
// the next unregistered key fits.
bool DirectSession::promote(const std::string& device_id) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || registered_ || connection_->has_ended()) return false;
    registered_ = true;
    device_id_ = device_id;
    check_pending_ = false;
  }
  auto& admission = endpoint_->admission();
  std::lock_guard lock(admission.mutex);
  // counted_restricted_ belongs to the admission lock, unlike registered_, so that the flag and
  // the count change together.
  if (counted_restricted_) {
    counted_restricted_ = false;
    --admission.restricted;
  }
  return true;
}

// Starts the timer task for a session admitted without a registered key. If a promotion got in
// first, nothing is armed.
void DirectSession::arm_restricted(std::chrono::nanoseconds lifetime,
                                   std::chrono::nanoseconds interval) {
  auto now = std::chrono::steady_clock::now();
  std::chrono::nanoseconds first{};
  {
    std::lock_guard lock(mutex_);
    if (registered_) return;
    checks_ = RestrictedChecks(now, lifetime, interval);
    check_pending_ = true;
    first = checks_.first_wait(now);
  }
  // The task gets a weak pointer, so a sleeping check does not keep the session alive.
  asio::co_spawn(executor_of(connection_), restricted_checks(weak_from_this(), first),
                 asio::detached);
}

// Each round sleeps, takes strong references, checks and acts. The strong references are dropped
// at the end of the round, so during the sleep just the weak one remains.
asio::awaitable<void> DirectSession::restricted_checks(std::weak_ptr<DirectSession> weak,
                                                       std::chrono::nanoseconds first) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait = first;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (!self) co_return;
    auto listener = self->listener_.lock();
    if (!listener) co_return;
    RestrictedChecks checks;
    {
      std::lock_guard lock(self->mutex_);
      if (self->registered_ || !self->check_pending_ || self->finished_) co_return;
      // The check works on a copy, because checks_ may not be touched without the lock and the
      // lock is not held while asking.
      checks = self->checks_;
    }
    // The registry and the gate are asked without the session's lock.
    auto step = checks.check(listener->gates_, self->peer_key_, std::chrono::steady_clock::now());
    {
      std::lock_guard lock(self->mutex_);
      // The session may have been promoted or closed while the registry and gate were asked; the
      // result of this round is then dropped.
      if (self->registered_ || !self->check_pending_) co_return;
      self->checks_ = checks;
    }
    switch (step.kind) {
      case RestrictedChecks::Step::Kind::promote:
        self->promote(step.device_id);
        co_return;
      case RestrictedChecks::Step::Kind::close:
        self->close_for(step.error);
        co_return;
      case RestrictedChecks::Step::Kind::wait:
        wait = step.wait;
        break;
    }
  }
}

// Any error other than pairing_expired closes the session as inactive pairing.
void DirectSession::close_for(Errc error) {
  if (error == Errc::pairing_expired) {
    close_with(code::pairing_expired, "pairing session expired");
  } else {
    close_with(code::pairing_inactive, "pairing is not active");
  }
}

// Decides afresh for each control or data stream, so a key registered since admission promotes its
// session here without waiting for the timer. Once the listener is gone, streams are refused.
bool DirectSession::admit_stream() {
  auto listener = listener_.lock();
  if (!listener) return false;
  auto verdict = transport::admit_stream(listener->gates_, peer_key_, registered());
  switch (verdict.kind) {
    case StreamVerdict::Kind::admitted:
      return true;
    case StreamVerdict::Kind::promote:
      promote(verdict.device_id);
      return true;
    case StreamVerdict::Kind::refused:
      // A registered session whose key the registry no longer lists stays open; revocation
      // closes it through CloseKey.
      if (verdict.refusal == Errc::pairing_inactive) close_for(verdict.refusal);
      return false;
  }
  return false;
}

// Awaits dispatch() before the next pop, so streams are sorted one at a time and data streams
// enter their queue in the order they came. Holding self keeps the session alive until the
// incoming queue fails.
asio::awaitable<void> DirectSession::stream_loop(std::shared_ptr<DirectSession> self) {
  for (;;) {
    auto [failure, stream] =
        co_await self->connection_->incoming().async_pop(asio::as_tuple(asio::use_awaitable));
    if (failure) break;
    auto direct = std::static_pointer_cast<DirectStream>(stream);
    direct->attach(self);
    co_await self->dispatch(std::move(direct));
  }
}

// Reads one byte and no more, leaving what follows to whoever accepts the stream. A stream that is
// not handed on is refused.
asio::awaitable<void> DirectSession::dispatch(std::shared_ptr<DirectStream> stream) {
  std::uint8_t kind = 0;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(endpoint_->options().header_timeout);
  // The first operation to complete cancels the other. With as_tuple a failed read also counts as
  // completed, so a stream that ends without a byte is refused at once rather than at the time
  // limit.
  auto header = co_await (
      stream->async_read_some(asio::buffer(&kind, 1), asio::as_tuple(asio::use_awaitable)) ||
      limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  bool read = header.index() == 0 && !std::get<0>(std::get<0>(header)) &&
              std::get<1>(std::get<0>(header)) == 1;
  if (!read) co_return stream->refuse();

  if (kind == control_kind) {
    bool admitted = admit_stream();
    if (admitted) {
      std::lock_guard lock(mutex_);
      // A control stream needs a registered session, and a session gets one: the flag is set under
      // the lock before the stream is queued, so a second one is refused.
      admitted = registered_ && !control_used_;
      if (admitted) control_used_ = true;
    }
    if (!admitted) co_return stream->refuse();
    std::shared_ptr<Stream> handed = stream;
    if (!control_.try_push(handed)) stream->refuse();
    co_return;
  }
  if (kind == data_kind) {
    bool admitted = admit_stream();
    if (admitted) {
      std::lock_guard lock(mutex_);
      // An unregistered session's first data stream finds the count at 0 and sets it to 1; another
      // that finds 1 is refused. A registered session skips the count.
      if (!registered_) {
        admitted = data_streams_ == 0;
        if (admitted) data_streams_ = 1;
      }
    }
    if (!admitted) co_return stream->refuse();
    // A full queue holds up this session's streams until AcceptStream takes one; the queue
    // closes when the connection ends.
    auto [failure] = co_await data_.async_push(stream, asio::as_tuple(asio::use_awaitable));
    if (failure) stream->refuse();
    co_return;
  }
  stream->refuse();
}

// Runs once the connection has ended. finished_ is set first, so no later promote() succeeds; then
// the session leaves the map, and closing the queues wakes waiting accept calls with the
// connection's error.
void DirectSession::connection_ended() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    check_pending_ = false;
  }
  untrack();
  for (auto* queue : {&data_, &control_}) {
    for (auto& stream : queue->close()) std::static_pointer_cast<DirectStream>(stream)->refuse();
  }
}

// Listener

DirectListener::DirectListener(std::shared_ptr<Endpoint> endpoint,
                               std::shared_ptr<identity::KeyRegistry> registry,
                               std::shared_ptr<PairingGate> gate, ListenOptions options)
    : endpoint_(std::move(endpoint)),
      gates_(std::move(registry), std::move(gate)),
      admission_options_(AdmissionOptions{options.restricted_lifetime, options.max_restricted,
                                          options.gate_interval}
                             .resolved()),
      connections_(endpoint_->executor_, handshaken_room),
      accepted_(endpoint_->executor_,
                static_cast<std::size_t>(options.accept_queue > 0 ? options.accept_queue
                                                                  : default_accept_queue)),
      loop_done_(endpoint_->executor_),
      closed_(endpoint_->executor_) {}

// Separate from the constructor because shared_from_this() needs an owning shared_ptr. The
// completion handler sets loop_done_ even when the loop ends by an exception; otherwise close()
// would wait forever.
void DirectListener::start() {
  asio::co_spawn(endpoint_->executor_, accept_loop(),
                 [self = shared_from_this()](std::exception_ptr) { self->loop_done_.set(); });
}

// An empty string means that the key is not registered; admit() and promote() rely on this.
std::string DirectListener::registered_device(std::string_view peer_key) {
  return gates_.registered_device(peer_key);
}

asio::awaitable<std::shared_ptr<Session>> DirectListener::accept() {
  auto [failure, session] = co_await accepted_.async_pop(asio::as_tuple(asio::use_awaitable));
  if (failure == async::Errc::closed) throw Error(make_error_code(Errc::closed));
  if (failure) throw boost::system::system_error(failure);
  co_return session;
}

std::optional<Address> DirectListener::addr() const { return endpoint_->local_addr(); }

// Admits connections one by one. When the accepted queue is full the push suspends, so further
// connections stay in connections_ until accept() takes a session.
asio::awaitable<void> DirectListener::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [failure, connection] =
        co_await connections_.async_pop(asio::as_tuple(asio::use_awaitable));
    if (failure) co_return;
    if (closing_) {
      connection->close(code::listener_closed, "listener closed");
      continue;
    }
    auto session = admit(connection);
    if (!session) continue;
    std::shared_ptr<Session> handed = session;
    auto [full] = co_await accepted_.async_push(handed, asio::as_tuple(asio::use_awaitable));
    // The push fails when close() has closed the queue. This session was in neither queue then, so
    // the loop closes it itself.
    if (full) session->close_with(code::listener_closed, "listener closed");
  }
}

// Returns a tracked session with its tasks running, or null after closing the connection with a
// code that tells the peer why.
std::shared_ptr<DirectSession> DirectListener::admit(std::shared_ptr<Connection> connection) {
  const auto& peer = connection->peer();
  if (!peer) {
    connection->close(code::peer_certificate, "invalid peer certificate");
    return nullptr;
  }
  auto session =
      std::make_shared<DirectSession>(endpoint_, connection, peer->key, shared_from_this());
  auto& admission = endpoint_->admission();
  auto verdict = admit_key(gates_, peer->key);
  if (verdict.kind == KeyVerdict::Kind::registered) {
    {
      std::lock_guard lock(session->mutex_);
      session->registered_ = true;
      session->device_id_ = verdict.device_id;
    }
    {
      std::lock_guard lock(admission.mutex);
      // The closed flag is tested and the session inserted under one hold of the lock, so no
      // session enters the map after the flag is set.
      if (admission.closed) {
        connection->close(code::listener_closed, "endpoint closed");
        return nullptr;
      }
      admission.sessions[peer->key].insert(session);
    }
    // Tracked first: a revocation during admission is seen here or finds the session tracked.
    if (registered_device(peer->key).empty()) {
      session->close_with(code::key_revoked, "device key revoked");
      return nullptr;
    }
  } else if (verdict.kind == KeyVerdict::Kind::restricted) {
    {
      std::lock_guard lock(admission.mutex);
      if (admission.closed) {
        connection->close(code::listener_closed, "endpoint closed");
        return nullptr;
      }
      // The limit is tested and the count raised under the same lock. With a limit of 4, a fifth
      // restricted session finds 4 >= 4 and is turned away.
      if (admission.restricted >= admission_options_.max_restricted) {
        connection->close(code::pairing_full, "too many pairing sessions");
        return nullptr;
      }
      ++admission.restricted;
      session->counted_restricted_ = true;
      admission.sessions[peer->key].insert(session);
    }
    session->arm_restricted(admission_options_.restricted_lifetime,
                            admission_options_.gate_interval);
    // The key may have been registered after admit_key() but before the session was in the map,
    // where promote() of the listener would have missed it. Asking again after the insert closes
    // that gap.
    if (std::string now = registered_device(peer->key); !now.empty()) session->promote(now);
  } else {
    if (verdict.refusal == Errc::key_revoked) {
      connection->close(code::key_revoked, "device key revoked");
    } else {
      connection->close(code::pairing_inactive, "pairing is not active");
    }
    return nullptr;
  }
  auto executor = executor_of(connection);
  // Started only after admission, so no stream of a rejected connection is dispatched. Both tasks
  // hold the session, and the second runs the cleanup when the connection ends.
  asio::co_spawn(executor, DirectSession::stream_loop(session), asio::detached);
  asio::co_spawn(
      executor,
      [session]() -> asio::awaitable<void> {
        co_await session->connection_->ended().async_wait(asio::as_tuple(asio::use_awaitable));
        session->connection_ended();
      },
      asio::detached);
  return session;
}

// Returns copies so that callers act without the admission lock: close_with() and promote() take
// it themselves, and closing also erases from the set being walked. The map belongs to the
// endpoint, hence the filter by listener.
std::vector<std::shared_ptr<DirectSession>> DirectListener::own_sessions(
    std::string_view peer_key) {
  std::vector<std::shared_ptr<DirectSession>> mine;
  auto& admission = endpoint_->admission();
  std::lock_guard lock(admission.mutex);
  auto found = admission.sessions.find(peer_key);
  if (found == admission.sessions.end()) return mine;
  for (const auto& session : found->second) {
    if (session->listener_.lock().get() == this) mine.push_back(session);
  }
  return mine;
}

int DirectListener::close_key(std::string_view peer_key) {
  auto sessions = own_sessions(peer_key);
  for (auto& session : sessions) session->close_with(code::key_revoked, "device key revoked");
  return static_cast<int>(sessions.size());
}

// Returns how many sessions changed, not how many the key has: with three sessions, one of them
// already registered, the result is 2. An unregistered key promotes nothing.
int DirectListener::promote(std::string_view peer_key) {
  std::string device = registered_device(peer_key);
  if (device.empty()) return 0;
  int promoted = 0;
  for (auto& session : own_sessions(peer_key)) promoted += session->promote(device) ? 1 : 0;
  return promoted;
}

// The first caller does the work; later callers wait for closed_ and return when it is finished.
asio::awaitable<void> DirectListener::close() {
  bool first = false;
  {
    std::lock_guard lock(close_mutex_);
    first = !close_started_;
    close_started_ = true;
  }
  if (!first) {
    co_await closed_.async_wait(asio::use_awaitable);
    co_return;
  }
  // Set before the queues close, so that a connection the loop still pops is closed instead of
  // admitted.
  closing_ = true;
  endpoint_->listener_closed(*this);
  for (auto& waiting : connections_.close()) {
    waiting->close(code::listener_closed, "listener closed");
  }
  for (auto& session : accepted_.close()) {
    std::static_pointer_cast<DirectSession>(session)->close_with(code::listener_closed,
                                                                 "listener closed");
  }
  // The loop may be in the middle of admit() and still add a session to the map. Waiting for its
  // end makes the sweep below complete.
  co_await loop_done_.async_wait(asio::use_awaitable);
  std::vector<std::shared_ptr<DirectSession>> mine;
  {
    auto& admission = endpoint_->admission();
    std::lock_guard lock(admission.mutex);
    // Cleared only if it still names this listener, so that another one's entry is left alone.
    if (admission.listener.lock().get() == this) admission.listener.reset();
    for (const auto& [key, set] : admission.sessions) {
      for (const auto& session : set) {
        if (session->listener_.lock().get() == this) mine.push_back(session);
      }
    }
  }
  // Done after the lock is released, because close_with() takes the admission lock in untrack().
  for (auto& session : mine) session->close_with(code::listener_closed, "listener closed");
  closed_.set();
}

}  // namespace quenda::tunnel::transport::direct
