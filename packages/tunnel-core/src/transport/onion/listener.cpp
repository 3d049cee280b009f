/*
 * Serves sessions over TCP connections forwarded by Tor, each session being one TLS connection
 * with a single stream. The accept loop starts a handshake coroutine per connection; admit() then
 * judges the peer's key, tracks the session, and the coroutine queues it for accept() or
 * accept_control(). Unregistered peers get a restricted session that is checked on a timer until
 * it is promoted or closed. The listener's mutex guards its sets and counts, the session's mutex
 * its state, and neither is held while the other is taken. A session refers to its listener weakly
 * and ends through close_with().
 */
#include "transport/onion/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace quenda::tunnel::transport::onion {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The three defaults replace options that are zero or negative.
constexpr std::chrono::nanoseconds default_handshake_timeout = 30s;
constexpr int default_max_handshakes = 32;
constexpr int default_accept_queue = 32;
constexpr std::chrono::milliseconds first_retry = 5ms;
constexpr std::chrono::milliseconds longest_retry = 1s;
// Control sessions of one key kept open: a phone reconnecting keeps the previous one while the
// new one settles.
constexpr std::size_t controls_per_key = 2;

Error error_of(Errc code) { return Error(make_error_code(code)); }

// The one stream of a session: the TLS connection itself.
class OnionStream final : public Stream {
 public:
  // connection_ is read through the member session_, since the parameter has already been moved
  // from; session_ must therefore stay declared before connection_.
  explicit OnionStream(std::shared_ptr<OnionSession> session)
      : session_(std::move(session)), connection_(session_->connection()) {}

  executor_type get_executor() noexcept override { return connection_->get_executor(); }
  // The stream is the whole connection, so closing it ends the session, whereas shutdown_send()
  // ends only the sending side.
  void close() override { session_->close(); }
  void shutdown_send() override { connection_->shutdown_send(); }
  std::shared_ptr<Session> session() const override { return session_; }
  Address local_addr() const override { return connection_->local_addr(); }
  Address remote_addr() const override { return connection_->remote_addr(); }

 protected:
  // Offers only the first buffer to the connection, so one read can return less than the total
  // room and the caller has to read again for more. With no buffers it passes an empty one.
  void start_read(const MutableBuffers& buffers, Handler handler) override {
    asio::mutable_buffer first = buffers.count > 0 ? buffers.list[0] : asio::mutable_buffer();
    connection_->read_some(first, std::move(handler));
  }
  void start_write(const ConstBuffers& buffers, Handler handler) override {
    // Only the first count entries are in use. The vector copies the buffer descriptors, not the
    // bytes they point to.
    std::vector<asio::const_buffer> list(buffers.list.begin(),
                                         buffers.list.begin() + static_cast<long>(buffers.count));
    connection_->write_some(std::move(list), std::move(handler));
  }

 private:
  std::shared_ptr<OnionSession> session_;
  std::shared_ptr<TlsConnection> connection_;
};

}  // namespace

// Session

OnionSession::OnionSession(std::shared_ptr<OnionListener> listener,
                           std::shared_ptr<TlsConnection> connection, std::string peer_key,
                           bool control)
    : listener_(listener),
      connection_(std::move(connection)),
      peer_key_(std::move(peer_key)),
      control_(control),
      done_(connection_->get_executor()) {}

asio::awaitable<std::shared_ptr<Stream>> OnionSession::accept_stream() {
  // Asking for the wrong kind of stream throws but leaves the session open.
  if (control_) throw error_of(Errc::stream_refused);
  co_return co_await hand_out();
}

asio::awaitable<std::shared_ptr<Stream>> OnionSession::accept_control() {
  if (!control_) throw error_of(Errc::stream_refused);
  co_return co_await hand_out();
}

// Gives out the session's stream once. The gates are consulted first and may promote the session
// or refuse it, which closes it. Each call that gets no stream waits for the session to end and
// throws the reason.
asio::awaitable<std::shared_ptr<Stream>> OnionSession::hand_out() {
  auto self = shared_from_this();
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    // A registered session whose stream is already out needs no further verdict; the call can only
    // wait for the end.
    admitted = registered_ && handed_;
  }
  if (!admitted) {
    auto listener = listener_.lock();
    if (listener) {
      auto verdict = admit_stream(listener->gates_, peer_key_, registered());
      if (verdict.kind == StreamVerdict::Kind::promote) promote(verdict.device_id);
      if (verdict.kind == StreamVerdict::Kind::refused) {
        close_with(error_of(verdict.refusal), false);
      } else {
        admitted = true;
      }
    }
  }
  if (admitted) {
    std::lock_guard lock(mutex_);
    // Tested and set under one lock, so two concurrent calls cannot both get the stream. err_ is
    // looked at again because the session may have been closed while the gates were asked.
    if (!err_ && !handed_) {
      handed_ = true;
      co_return std::make_shared<OnionStream>(self);
    }
  }
  // Handed out already, or refused: the session's end is the answer.
  co_await done_.async_wait(asio::use_awaitable);
  // close_with() stores the reason before it sets done_, so a waiter woken by it finds the real
  // error here.
  throw err().value_or(error_of(Errc::closed));
}

void OnionSession::close() { close_with(error_of(Errc::closed), true); }

asio::awaitable<void> OnionSession::wait_done() {
  co_await done_.async_wait(asio::use_awaitable);
}

bool OnionSession::done() const { return done_.is_set(); }

std::optional<Error> OnionSession::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool OnionSession::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

// Ends the session once: the first caller's error is kept, and later calls return false and change
// nothing. That result lets close_key() count only the sessions it ended itself.
bool OnionSession::close_with(Error error, bool graceful) {
  {
    std::lock_guard lock(mutex_);
    if (err_) return false;
    err_ = error;
    // Tells the restricted checks to stop at their next wake-up.
    check_pending_ = false;
  }
  // Runs after the session's lock is released, because untrack() takes the listener's lock.
  if (auto listener = listener_.lock()) listener->untrack(shared_from_this());
  done_.set();
  connection_->close(graceful, error.code());
  return true;
}

// Turns a restricted session into a registered one. Returns false for a session that is closed or
// registered already, so a promotion is counted once even when the timer and the listener both
// attempt it.
bool OnionSession::promote(const std::string& device_id) {
  {
    std::lock_guard lock(mutex_);
    if (err_ || registered_) return false;
    registered_ = true;
    device_id_ = device_id;
    check_pending_ = false;
  }
  // A registered session no longer takes up one of the max_restricted places.
  if (auto listener = listener_.lock()) listener->uncount(*this);
  return true;
}

void OnionSession::arm_restricted(const AdmissionOptions& options) {
  auto now = std::chrono::steady_clock::now();
  std::chrono::nanoseconds first{};
  {
    std::lock_guard lock(mutex_);
    if (registered_) return;
    checks_ = RestrictedChecks(now, options.restricted_lifetime, options.gate_interval);
    check_pending_ = true;
    first = checks_.first_wait(now);
  }
  // The coroutine gets a weak pointer, so a pending timer does not keep a dropped session alive.
  asio::co_spawn(connection_->get_executor(), restricted_checks(weak_from_this(), first),
                 asio::detached);
}

asio::awaitable<void> OnionSession::restricted_checks(std::weak_ptr<OnionSession> weak,
                                                      std::chrono::nanoseconds first) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait = first;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Strong references are taken anew after each wait and released before the next one.
    auto self = weak.lock();
    if (!self) co_return;
    auto listener = self->listener_.lock();
    if (!listener) co_return;
    RestrictedChecks checks;
    {
      std::lock_guard lock(self->mutex_);
      if (self->registered_ || !self->check_pending_) co_return;
      // Works on a copy, because the check runs unlocked; the copy is written back below if the
      // session is still restricted.
      checks = self->checks_;
    }
    // The registry and the gate are asked without the session's lock.
    auto step = checks.check(listener->gates_, self->peer_key_, std::chrono::steady_clock::now());
    {
      std::lock_guard lock(self->mutex_);
      // A promotion or close may have happened during the check; its decision is then out of date
      // and is dropped.
      if (self->registered_ || !self->check_pending_) co_return;
      self->checks_ = checks;
    }
    switch (step.kind) {
      case RestrictedChecks::Step::Kind::promote:
        self->promote(step.device_id);
        co_return;
      case RestrictedChecks::Step::Kind::close:
        self->close_with(error_of(step.error), false);
        co_return;
      case RestrictedChecks::Step::Kind::wait:
        wait = step.wait;
        break;
    }
  }
}

// Listener

std::shared_ptr<OnionListener> OnionListener::listen(std::shared_ptr<tcp::acceptor> raw,
                                                     std::shared_ptr<const identity::Identity> local,
                                                     std::shared_ptr<identity::KeyRegistry> registry,
                                                     std::shared_ptr<PairingGate> gate,
                                                     ListenOptions options) {
  // Checked here because the constructor dereferences raw for its executor.
  if (!raw) throw std::invalid_argument("onion listener needs the connections forwarded by Tor");
  auto tls = options.control ? identity::TlsConfig::control_server(std::move(local))
                             : identity::TlsConfig::server(std::move(local));
  auto listener = std::make_shared<OnionListener>(std::move(raw), std::move(tls),
                                                  std::move(registry), std::move(gate), options);
  // Not done in the constructor: start() calls shared_from_this(), which works only once a
  // shared_ptr owns the listener.
  listener->start();
  return listener;
}

OnionListener::OnionListener(std::shared_ptr<tcp::acceptor> raw,
                             std::shared_ptr<const identity::TlsConfig> tls,
                             std::shared_ptr<identity::KeyRegistry> registry,
                             std::shared_ptr<PairingGate> gate, ListenOptions options)
    : strand_(asio::make_strand(raw->get_executor())),
      raw_(std::move(raw)),
      tls_(std::move(tls)),
      gates_(std::move(registry), std::move(gate)),
      accepted_(strand_.get_inner_executor(),
                static_cast<std::size_t>(options.accept_queue > 0 ? options.accept_queue
                                                                  : default_accept_queue)),
      controls_(strand_.get_inner_executor(),
                static_cast<std::size_t>(options.accept_queue > 0 ? options.accept_queue
                                                                  : default_accept_queue)),
      retry_(strand_),
      stopped_(strand_.get_inner_executor()),
      closed_(strand_.get_inner_executor()) {
  options_ = options;
  options_.admission = options.admission.resolved();
  // For example, a max_handshakes of 0 becomes 32 and a timeout of 0 becomes 30 seconds.
  if (options_.handshake_timeout.count() <= 0) options_.handshake_timeout = default_handshake_timeout;
  if (options_.max_handshakes <= 0) options_.max_handshakes = default_max_handshakes;
  // If the local endpoint cannot be read, addr_ keeps its initial value and construction goes on.
  error_code ignored;
  if (auto local = raw_->local_endpoint(ignored); !ignored) {
    addr_ = Address{local.address(), local.port()};
  }
}

void OnionListener::start() {
  // The handler's reference keeps the listener alive until the accept loop has ended.
  asio::co_spawn(strand_, accept_loop(),
                 [self = shared_from_this()](std::exception_ptr) { self->task_ended(); });
}

// The accept loop and every handshake started report here when they end. The one that brings the
// count to zero releases close().
void OnionListener::task_ended() {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = --tasks_ == 0;
  }
  if (last) stopped_.set();
}

int OnionListener::handshakes() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(handshaking_.size());
}

asio::awaitable<void> OnionListener::accept_loop() {
  auto self = shared_from_this();
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [failure, socket] = co_await raw_->async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked before the result, so a connection accepted while closing is dropped.
    if (closing_) co_return;
    if (failure) {
      // These failures mean the acceptor is gone. Others, such as running out of file descriptors,
      // can pass, so they are retried after a pause.
      if (failure == asio::error::operation_aborted || failure == asio::error::bad_descriptor ||
          !raw_->is_open()) {
        co_return;  // the loopback listener was closed
      }
      // Starting from 0 the pauses are 5, 10, 20 and so on up to 640 ms, then 1 s, as 1280 is
      // clamped. A successful accept starts the series over.
      delay = std::clamp(delay * 2, std::chrono::milliseconds(first_retry), longest_retry);
      retry_.expires_after(delay);
      co_await retry_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closing_) co_return;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    auto connection = std::make_shared<TlsConnection>(std::move(socket), tls_);
    {
      std::lock_guard lock(mutex_);
      // A surplus connection is closed at once rather than queued.
      if (closed_flag_ || static_cast<int>(handshaking_.size()) >= options_.max_handshakes) {
        continue;
      }
      handshaking_.insert(connection);
      ++tasks_;
    }
    // Spawned rather than awaited, so a slow peer does not hold up accepting. The connection stays
    // in handshaking_ until the coroutine ends, which includes waiting for room in a queue; when
    // nobody accepts sessions, the limit is reached and new connections are dropped.
    asio::co_spawn(connection->get_executor(), handshake(connection),
                   [self, connection](std::exception_ptr) {
                     {
                       std::lock_guard lock(self->mutex_);
                       self->handshaking_.erase(connection);
                     }
                     self->task_ended();
                   });
  }
}

asio::awaitable<void> OnionListener::handshake(std::shared_ptr<TlsConnection> connection) {
  try {
    co_await connection->handshake(options_.handshake_timeout);
  } catch (const std::exception&) {
    // A failed or timed-out handshake ends only this connection.
    connection->close(false, make_error_code(Errc::closed));
    co_return;
  }
  auto session = admit(connection);
  // admit() has already closed the connection when it returns null.
  if (!session) co_return;
  error_code failure;
  if (session->control()) {
    std::shared_ptr<ControlSession> handed = session;
    std::tie(failure) = co_await controls_.async_push(handed, asio::as_tuple(asio::use_awaitable));
  } else {
    std::shared_ptr<Session> handed = session;
    std::tie(failure) = co_await accepted_.async_push(handed, asio::as_tuple(asio::use_awaitable));
  }
  // The queue did not take the session, for instance because it was closed, so nobody else will
  // end it.
  if (failure) session->close_with(error_of(Errc::closed), false);
}

// Decides what a peer with a finished handshake may have. Returns a tracked session, either
// registered or restricted, or closes the connection and returns null.
std::shared_ptr<OnionSession> OnionListener::admit(
    const std::shared_ptr<TlsConnection>& connection) {
  // For refusals before the session is tracked; there is nothing to remove from the listener yet,
  // so closing the connection is enough.
  auto refuse = [&connection](Errc why) -> std::shared_ptr<OnionSession> {
    connection->close(false, make_error_code(why));
    return nullptr;
  };
  identity::Peer peer;
  try {
    peer = identity::server_peer(gates_.registry(), connection->session());
  } catch (const std::exception&) {
    return refuse(Errc::peer_certificate);
  }
  auto self = shared_from_this();
  if (peer.control) {
    // The control channel is for paired phones only, also while a pairing is open.
    if (!options_.control || !peer.registered) return refuse(Errc::pairing_inactive);
    auto session = std::make_shared<OnionSession>(self, connection, peer.key, true);
    // Set without the session's lock, because no other coroutine can reach the session before
    // track().
    session->registered_ = true;
    session->device_id_ = peer.device_id;
    if (!track(session, false)) return refuse(Errc::closed);
    // Tracked first: a revocation during admission is seen here or finds the session tracked.
    if (gates_.registered_device(peer.key).empty()) {
      session->close_with(error_of(Errc::key_revoked), false);
      return nullptr;
    }
    // Runs after tracking, so the new session is counted among the key's control sessions.
    replace_old_controls(peer.key);
    return session;
  }
  auto session = std::make_shared<OnionSession>(self, connection, peer.key, false);
  auto verdict = admit_key(gates_, peer.key);
  if (verdict.kind == KeyVerdict::Kind::registered) {
    session->registered_ = true;
    session->device_id_ = verdict.device_id;
    if (!track(session, false)) return refuse(Errc::closed);
    // The same second look as for control sessions: a key revoked after admit_key() but before
    // tracking would have been missed by close_key().
    if (gates_.registered_device(peer.key).empty()) {
      session->close_with(error_of(Errc::key_revoked), false);
      return nullptr;
    }
    return session;
  }
  if (verdict.kind == KeyVerdict::Kind::refused) return refuse(verdict.refusal);
  if (!track(session, true)) return refuse(Errc::pairing_full);
  session->arm_restricted(options_.admission);
  // The key may have been registered between admit_key() and track(), when promote() could not yet
  // find this session. Asking again closes that gap, and the promotion also stops the checks just
  // armed.
  if (std::string now = gates_.registered_device(peer.key); !now.empty()) session->promote(now);
  return session;
}

// Enters a session in the listener's books, or returns false once closing has begun or the
// restricted places are used up. With max_restricted at 4, a fifth restricted session is turned
// away until one closes or is promoted.
bool OnionListener::track(const std::shared_ptr<OnionSession>& session, bool restricted) {
  std::lock_guard lock(mutex_);
  if (closed_flag_) return false;
  if (restricted) {
    if (restricted_ >= options_.admission.max_restricted) return false;
    ++restricted_;
    // Records that this session holds a place. untrack() and uncount() both clear it under the
    // listener's lock, so the place is given back once, whichever comes first.
    session->counted_restricted_ = true;
  }
  // Rising numbers give the order of admission that replace_old_controls() sorts by.
  if (session->control_) session->control_seq_ = ++control_seq_;
  sessions_[session->peer_key_].insert(session);
  return true;
}

void OnionListener::untrack(const std::shared_ptr<OnionSession>& session) {
  std::lock_guard lock(mutex_);
  if (auto found = sessions_.find(session->peer_key_); found != sessions_.end()) {
    found->second.erase(session);
    // An empty set is removed, so keys without sessions do not pile up in the map.
    if (found->second.empty()) sessions_.erase(found);
  }
  if (session->counted_restricted_) {
    session->counted_restricted_ = false;
    --restricted_;
  }
}

void OnionListener::uncount(OnionSession& session) {
  std::lock_guard lock(mutex_);
  if (session.counted_restricted_) {
    session.counted_restricted_ = false;
    --restricted_;
  }
}

// Keeps the newest control sessions of a key and closes the others. With sequence numbers 3, 5 and
// 7 and two kept, the session numbered 3 is closed.
void OnionListener::replace_old_controls(const std::string& peer_key) {
  std::vector<std::shared_ptr<OnionSession>> controls;
  for (auto& session : sessions_of(peer_key)) {
    if (session->control_) controls.push_back(session);
  }
  if (controls.size() <= controls_per_key) return;
  std::sort(controls.begin(), controls.end(),
            [](const auto& a, const auto& b) { return a->control_seq_ > b->control_seq_; });
  for (std::size_t at = controls_per_key; at < controls.size(); ++at) {
    controls[at]->close_with(Error(make_error_code(Errc::closed), std::string(replaced_text)),
                             false);
  }
}

// Returns a copy, so callers can close or promote sessions without the lock; close_with() takes it
// again and changes the very set they would be walking.
std::vector<std::shared_ptr<OnionSession>> OnionListener::sessions_of(std::string_view peer_key) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(peer_key);
  if (found == sessions_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

asio::awaitable<std::shared_ptr<Session>> OnionListener::accept() {
  auto [failure, session] = co_await accepted_.async_pop(asio::as_tuple(asio::use_awaitable));
  if (failure == async::Errc::closed) throw error_of(Errc::closed);
  if (failure) throw boost::system::system_error(failure);
  co_return session;
}

asio::awaitable<std::shared_ptr<ControlSession>> OnionListener::accept_control() {
  // admit() refuses control sessions when the option is off, so waiting on the queue would bring
  // nothing.
  if (!options_.control) throw error_of(Errc::closed);
  auto [failure, session] = co_await controls_.async_pop(asio::as_tuple(asio::use_awaitable));
  if (failure == async::Errc::closed) throw error_of(Errc::closed);
  if (failure) throw boost::system::system_error(failure);
  co_return session;
}

// Returns how many sessions this call ended; those that had already closed are not counted.
int OnionListener::close_key(std::string_view peer_key) {
  int closed = 0;
  for (auto& session : sessions_of(peer_key)) {
    closed += session->close_with(error_of(Errc::key_revoked), false) ? 1 : 0;
  }
  return closed;
}

int OnionListener::promote(std::string_view peer_key) {
  std::string device = gates_.registered_device(peer_key);
  // A key without a registered device promotes nothing, whatever sessions it has.
  if (device.empty()) return 0;
  int promoted = 0;
  for (auto& session : sessions_of(peer_key)) promoted += session->promote(device) ? 1 : 0;
  return promoted;
}

// Stops new work first, then waits for the running tasks and closes the remaining sessions last. A
// second caller waits until the first has finished.
asio::awaitable<void> OnionListener::close() {
  auto self = shared_from_this();
  bool first = false;
  std::set<std::shared_ptr<TlsConnection>> handshaking;
  {
    std::lock_guard lock(mutex_);
    first = !close_started_;
    close_started_ = true;
    closed_flag_ = true;
    // Copied because the handshakes' completion handlers erase from the set while the connections
    // are being closed.
    handshaking = handshaking_;
  }
  if (!first) {
    co_await closed_.async_wait(asio::use_awaitable);
    co_return;
  }
  // Set before the cancel below is posted: an accept loop that read it as false has started its
  // retry timer by the time the cancel runs on the strand.
  closing_ = true;
  // Handshakes under way are abandoned; their tasks end with the closed connections, and those
  // waiting for room in a queue with the closed queue.
  for (auto& connection : handshaking) connection->close(false, make_error_code(Errc::closed));
  for (auto& session : accepted_.close()) {
    // The cast holds because handshake() is what fills this queue, and it pushes nothing but
    // OnionSession objects.
    std::static_pointer_cast<OnionSession>(session)->close_with(error_of(Errc::closed), false);
  }
  for (auto& session : controls_.close()) {
    std::static_pointer_cast<OnionSession>(session)->close_with(error_of(Errc::closed), false);
  }
  // The loopback listener's owner may have closed it already: that is no failure.
  asio::post(strand_, [self] {
    error_code ignored;
    self->retry_.cancel();
    self->raw_->close(ignored);
  });
  // Once the loop and the handshakes have ended and closed_flag_ blocks track(), no session can be
  // added after the list below is taken.
  co_await stopped_.async_wait(asio::use_awaitable);
  std::vector<std::shared_ptr<OnionSession>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, set] : sessions_) all.insert(all.end(), set.begin(), set.end());
  }
  // Also ends the sessions already handed to callers. The copied list is needed because each
  // close_with() removes its session from sessions_.
  for (auto& session : all) session->close_with(error_of(Errc::closed), false);
  closed_.set();
}

}  // namespace quenda::tunnel::transport::onion
