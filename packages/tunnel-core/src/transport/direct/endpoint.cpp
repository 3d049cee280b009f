/*
 * Carries QUIC connections, hole-punching probes and foreign datagrams over one UDP socket.
 * read_loop() reads datagrams in batches and on_datagram() sorts them: QUIC goes to the connection
 * owning its id or starts a new one, punch packets are answered or matched to a waiting punch(),
 * and the rest goes to the installed handler. Connections send back through the Wire methods,
 * which queue datagrams while the socket is full. The connection tables, queues and serving_
 * belong to the io_ thread, so calls from elsewhere post or spawn their work there. Listener and
 * session admission, raw sends, the handler and punch waiters each have a mutex instead.
 */
#include "transport/direct/endpoint.h"

#include <gnutls/crypto.h>
#include <nettle/hmac.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "async/loop.h"
#include "transport/direct/listener.h"

namespace quenda::tunnel::transport::direct {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// The keep-alive has to stay well under the idle timeout: with 20 s against 45 s, two keep-alives
// fit into an idle period, so the loss of one does not end a quiet connection.
constexpr auto default_keep_alive = 20s;
constexpr auto default_idle_timeout = 45s;
constexpr auto default_handshake_timeout = 5s;
constexpr auto default_header_timeout = 5s;
// Together with punch_rounds this bounds a punch: 10 rounds of 200 ms, so about 2 s when nobody
// answers.
constexpr auto punch_interval = 200ms;
constexpr int punch_rounds = 10;
// What the packet handler sees of a datagram at most.
constexpr std::size_t handler_bytes = 2048;
// Bytes waiting for a full socket before more are dropped.
constexpr std::size_t pending_limit = 16 << 20;
constexpr int resets_per_second = 64;
// Receive batches read in a row before the thread's other work gets its turn.
constexpr int batches_per_turn = 4;
// A client's first flight fills at least this much; shorter ones get no version negotiation.
constexpr std::size_t min_initial_size = 1200;

// Zero and negative values both mean "not set" and yield the fallback; even 1 ns is taken as
// given.
template <typename Duration>
std::chrono::nanoseconds or_default(std::chrono::nanoseconds value, Duration fallback) {
  return value.count() > 0 ? value : std::chrono::nanoseconds(fallback);
}

// The length is passed along because a connection id is raw bytes and may contain zeros.
std::string key_of(std::span<const std::uint8_t> cid) {
  return {reinterpret_cast<const char*>(cid.data()), cid.size()};
}

// Copies the address, since an ngtcp2_addr only points at storage that belongs to someone else;
// the copy can wait in pending_. addrlen must not exceed the storage.
SocketAddress socket_address(const ngtcp2_addr& address) {
  SocketAddress out;
  std::memcpy(&out.storage, address.addr, address.addrlen);
  out.size = address.addrlen;
  return out;
}

}  // namespace

// Ties a nonce in waiting_ to one target of a running punch(). The waiters of one punch share the
// mutex, the answers and the wakeup, and own them jointly with it, so on_punch() can still finish
// with a waiter it took out after that punch has returned.
struct Endpoint::PunchWaiter {
  std::size_t index = 0;
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<std::vector<std::size_t>> answers;
  std::shared_ptr<async::Wakeup> wake;
};

// Construction and start are separate steps because read_loop() calls shared_from_this(), which
// needs an owning shared_ptr to exist. The running loop then holds a reference of its own, so the
// endpoint lives until the loop ends, usually through close().
std::shared_ptr<Endpoint> Endpoint::create(asio::any_io_executor executor, UniqueFd socket,
                                           std::shared_ptr<const identity::Identity> local,
                                           EndpointOptions options) {
  if (!socket) throw std::invalid_argument("UDP packet connection is required");
  if (!local) throw std::invalid_argument("local identity is required");
  std::shared_ptr<Endpoint> endpoint(
      new Endpoint(std::move(executor), std::move(socket), std::move(local), options));
  asio::co_spawn(endpoint->io_, endpoint->read_loop(), asio::detached);
  return endpoint;
}

// io_ has to be initialised before executor_ moves the argument away, and before socket_, which is
// built on it. settings_.tls stays null until listen() supplies it, and on_quic() takes no new
// connection until then.
Endpoint::Endpoint(asio::any_io_executor executor, UniqueFd socket,
                   std::shared_ptr<const identity::Identity> local, EndpointOptions options)
    : io_(async::Loop::of(executor)),
      executor_(std::move(executor)),
      local_(std::move(local)),
      socket_(io_, std::move(socket)),
      admission_(std::make_unique<Admission>()) {
  options_.keep_alive = or_default(options.keep_alive, default_keep_alive);
  options_.idle_timeout = or_default(options.idle_timeout, default_idle_timeout);
  options_.handshake_timeout = or_default(options.handshake_timeout, default_handshake_timeout);
  options_.header_timeout = or_default(options.header_timeout, default_header_timeout);
  settings_.keep_alive = options_.keep_alive;
  settings_.idle_timeout = options_.idle_timeout;
  settings_.handshake_timeout = options_.handshake_timeout;
  // Stateless reset tokens come from a secret derived from the identity's key, so that a phone
  // whose connection this desktop forgot, even across restarts, learns so at once.
  static constexpr std::string_view label = "quenda direct stateless reset";
  // HMAC-SHA256 with the identity's seed as key and the label as message, cut to the size of
  // reset_secret_. Changing the label changes every token, and phones would no longer recognise
  // resets for connections made before.
  hmac_sha256_ctx hmac;
  hmac_sha256_set_key(&hmac, local_->seed().size(), local_->seed().data());
  hmac_sha256_update(&hmac, label.size(), reinterpret_cast<const std::uint8_t*>(label.data()));
  hmac_sha256_digest(&hmac, reset_secret_.size(), reset_secret_.data());
}

Endpoint::~Endpoint() = default;

bool Endpoint::closed() const {
  std::lock_guard lock(admission_->mutex);
  return admission_->closed;
}

// Allows one listener at a time. The closed check and the registration happen under one lock, so a
// concurrent close() either sees the new listener or makes this call throw. admission_ is asked
// through lock(), so a listener that nobody holds any more does not block the next one.
std::shared_ptr<Listener> Endpoint::listen(std::shared_ptr<identity::KeyRegistry> registry,
                                           std::shared_ptr<PairingGate> gate,
                                           ListenOptions options) {
  auto tls = identity::TlsConfig::server(local_);
  std::shared_ptr<DirectListener> listener;
  {
    std::lock_guard lock(admission_->mutex);
    if (admission_->closed) throw Error(make_error_code(Errc::closed));
    if (admission_->listener.lock()) throw std::logic_error("endpoint already has a listener");
    listener = std::make_shared<DirectListener>(shared_from_this(), std::move(registry),
                                                std::move(gate), options);
    admission_->listener = listener;
  }
  // on_quic() reads both fields on the io_ thread without a lock, so they are set there rather
  // than here.
  asio::post(io_, [self = shared_from_this(), listener, tls] {
    self->settings_.tls = tls;
    self->serving_ = listener;
  });
  listener->start();
  return listener;
}

// The pointer is only compared, never dereferenced, so the listener may be gone when this runs.
// The comparison keeps a late notice from removing a listener that has since taken its place. With
// serving_ empty, new connections are ignored and those still in their handshake are closed on
// completing it.
void Endpoint::listener_closed(DirectListener& listener) {
  asio::post(io_, [self = shared_from_this(), which = &listener] {
    if (self->serving_.get() == which) self->serving_.reset();
  });
}

// Returns how many sessions were told to close, 0 for a key without any. They are copied under the
// lock and closed outside it, so that a close which leads back to admission_ cannot deadlock or
// change the set during the walk.
int Endpoint::close_key(std::string_view peer_key) {
  std::vector<std::shared_ptr<DirectSession>> sessions;
  {
    std::lock_guard lock(admission_->mutex);
    if (auto found = admission_->sessions.find(peer_key); found != admission_->sessions.end()) {
      sessions.assign(found->second.begin(), found->second.end());
    }
  }
  for (auto& session : sessions) session->close_with(code::key_revoked, "device key revoked");
  return static_cast<int>(sessions.size());
}

// Shuts down in order: no new admissions, then the listener, the sessions, the packet handler and
// last the socket. Only the first call does the work; a later one returns at once, even while the
// first is still waiting.
asio::awaitable<void> Endpoint::close() {
  std::shared_ptr<DirectListener> listener;
  std::vector<std::shared_ptr<DirectSession>> sessions;
  {
    std::lock_guard lock(admission_->mutex);
    if (admission_->closed) co_return;
    admission_->closed = true;
    listener = admission_->listener.lock();
    for (const auto& [key, set] : admission_->sessions) {
      sessions.insert(sessions.end(), set.begin(), set.end());
    }
  }
  if (listener) {
    try {
      co_await listener->close();
    } catch (...) {
      // The listener's own close reports nothing the endpoint's close adds to.
    }
  }
  for (auto& session : sessions) session->close_with(code::listener_closed, "endpoint closed");
  handle_packets({});
  // The closes above are queued on the thread before this, so they leave before the socket
  // closes.
  // Named, not a temporary in the co_await expression: GCC 12 destroys such temporaries twice.
  auto close_socket = [self = shared_from_this()]() -> asio::awaitable<error_code> {
    self->serving_.reset();
    auto connections = self->connections_;
    for (auto& connection : connections) connection->abandon();
    self->connections_.clear();
    self->by_id_.clear();
    self->pending_.clear();
    self->writers_.clear();
    self->readers_.clear();
    // send_raw() runs on other threads and checks socket_closed_ under this mutex. Setting the
    // flag and closing under the same lock means no raw send can reach a descriptor that is
    // already closed. Code on the io_ thread reads the flag without the lock because it is written
    // on that thread.
    std::lock_guard lock(self->raw_mutex_);
    self->socket_closed_ = true;
    co_return self->socket_.close();
  };
  auto failure = co_await asio::co_spawn(io_, close_socket, asio::use_awaitable);
  if (failure) throw boost::system::system_error(failure, "close UDP socket");
}

// Counts on the io_ thread, which owns connections_. Connections still in their handshake are
// included, as are finished ones whose posted removal has not run yet.
asio::awaitable<std::size_t> Endpoint::connection_count() {
  auto count = [self = shared_from_this()]() -> asio::awaitable<std::size_t> {
    co_return self->connections_.size();
  };
  co_return co_await asio::co_spawn(io_, count, asio::use_awaitable);
}

// An empty handler installs null, which makes on_datagram() drop what is neither QUIC nor punch.
// The handler is swapped as a shared pointer, so a call already running on the old one keeps it
// alive and may still finish after this returns.
void Endpoint::handle_packets(PacketHandler handler) {
  std::shared_ptr<const PacketHandler> installed;
  if (handler) installed = std::make_shared<const PacketHandler>(std::move(handler));
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(installed);
}

Address Endpoint::local_addr() const { return socket_.local_addr(); }

// Throws when the address cannot be expressed in the socket's family, which shows as a size of 0,
// and when the send fails. Otherwise the whole datagram was handed over.
std::size_t Endpoint::write_to(std::span<const std::uint8_t> bytes, const Address& to) {
  SocketAddress remote;
  remote.size = to_sockaddr(to, socket_.family(), remote.storage);
  if (remote.size == 0) {
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::address_family_not_supported),
        "send UDP datagram");
  }
  auto failure = send_raw(bytes, remote, nullptr);
  if (failure) throw boost::system::system_error(failure, "send UDP datagram");
  return bytes.size();
}

// Bypasses pending_: a full socket comes back as an error and the datagram is not kept. That suits
// its uses, such as probes, which are repeated, and resets, which may get lost.
error_code Endpoint::send_raw(std::span<const std::uint8_t> bytes, const SocketAddress& to,
                              const SocketAddress* from) {
  std::lock_guard lock(raw_mutex_);
  if (socket_closed_) return asio::error::bad_descriptor;
  return socket_.send(bytes, 0, to, from, 0);
}

asio::awaitable<void> Endpoint::read_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [waited] = co_await socket_.async_wait_readable(asio::as_tuple(asio::use_awaitable));
    // The socket may have been closed while this coroutine was suspended, so the flag is checked
    // after each wait before the socket is touched again.
    if (waited || socket_closed_) co_return;
    // Reads until the socket is empty instead of waiting again after each batch: every wait
    // costs two system calls and a turn of the reactor. Each batch's answers leave before the
    // next batch is read, and every few batches the thread's other work (timers, streams) runs
    // first.
    for (bool more = true; more;) {
      for (int batch = 0; more && batch < batches_per_turn; ++batch) {
        try {
          for (const auto& datagram : socket_.receive()) on_datagram(datagram);
          more = !socket_.drained();
        } catch (const std::system_error&) {
          co_return;  // the socket failed; the endpoint's owner closes it
        }
        batch_read();
      }
      if (more) {
        co_await asio::post(io_, asio::use_awaitable);
        if (socket_closed_) co_return;
      }
    }
  }
}

// Runs once per batch, so a connection that got twenty datagrams answers them together rather than
// one by one.
void Endpoint::batch_read() {
  for (auto& connection : readers_) connection->read_done();
  readers_.clear();
}

void Endpoint::on_datagram(Datagram datagram) {
  // Replies and connection paths are built from the local address, so a datagram that arrived
  // without one gets the address the socket is bound to.
  if (datagram.local.size == 0) datagram.local = socket_.bound();
  auto kind = classify(datagram.bytes, cid_length, [this](std::span<const std::uint8_t> cid) {
    return by_id_.contains(key_of(cid));
  });
  if (kind == DatagramKind::quic) return on_quic(datagram);
  if (kind == DatagramKind::punch) {
    // A datagram classified as punch that does not parse is dropped here and never shown to the
    // handler.
    if (auto punch = parse_punch(datagram.bytes)) on_punch(datagram, *punch);
    return;
  }
  // The pointer is copied and the lock released before the call, so the handler may itself call
  // handle_packets() without deadlocking.
  std::shared_ptr<const PacketHandler> handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = handler_;
  }
  auto from = from_sockaddr(datagram.remote.get(), datagram.remote.size);
  if (!handler || !from) return;
  auto shown = datagram.bytes.first(std::min(datagram.bytes.size(), handler_bytes));
  try {
    (*handler)(shown, *from);
  } catch (...) {
    // A failing handler loses its own datagram, nothing else.
  }
}

// Steps from the known to the unknown: an unsupported version, an id in by_id_, a short header
// without a connection, and finally a possible first packet. Whatever fits none of these is
// dropped silently.
void Endpoint::on_quic(const Datagram& datagram) {
  ngtcp2_version_cid version{};
  int status = ngtcp2_pkt_decode_version_cid(&version, datagram.bytes.data(), datagram.bytes.size(),
                                             cid_length);
  if (status == NGTCP2_ERR_VERSION_NEGOTIATION) {
    return send_version_negotiation(version, datagram);
  }
  if (status != 0) return;
  std::span<const std::uint8_t> dcid(version.dcid, version.dcidlen);
  if (auto found = by_id_.find(key_of(dcid)); found != by_id_.end()) {
    // A copy of the pointer, because read() may remove connection ids from by_id_ and so
    // invalidate `found` and the reference it held.
    auto connection = found->second;
    connection->read(datagram);
    // Several datagrams of one batch often belong to the same connection; it is listed once so
    // that read_done() runs once.
    if (std::find(readers_.begin(), readers_.end(), connection) == readers_.end()) {
      readers_.push_back(std::move(connection));
    }
    return;
  }
  // The top bit marks a long header. Without it the packet belongs to an established connection
  // this endpoint does not know, so the sender is told with a reset; only long headers can open a
  // connection.
  if ((datagram.bytes[0] & 0x80) == 0) return send_stateless_reset(dcid, datagram);
  if (!serving_ || !settings_.tls) return;  // nobody listens: new connections are not taken
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, datagram.bytes.data(), datagram.bytes.size()) != 0) return;
  std::array<std::uint8_t, cid_length> scid{};
  ::gnutls_rnd(GNUTLS_RND_NONCE, scid.data(), scid.size());
  auto connection =
      std::make_shared<Connection>(io_, executor_, static_cast<Wire&>(*this), settings_);
  // Inserted before accept(), since connection_finished() looks the connection up here and would
  // find nothing if it were called during the accept.
  connections_.insert(connection);
  try {
    connection->accept(datagram, header, scid.data());
    readers_.push_back(connection);
  } catch (const std::exception&) {
    connection->abandon();
  }
}

// The client's source id goes in as the destination and its destination id as the source, because
// the answer travels the other way. It leaves from the address the client wrote to.
void Endpoint::send_version_negotiation(const ngtcp2_version_cid& version,
                                        const Datagram& datagram) {
  if (datagram.bytes.size() < min_initial_size) return;
  std::array<std::uint32_t, 2> versions{NGTCP2_PROTO_VER_V1, 0x1a2a3a4a};  // v1 and a grease
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
  std::uint8_t unused = 0;
  ::gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  auto size = ngtcp2_pkt_write_version_negotiation(
      packet.data(), packet.size(), unused, version.scid, version.scidlen, version.dcid,
      version.dcidlen, versions.data(), versions.size());
  if (size > 0) {
    send_raw({packet.data(), static_cast<std::size_t>(size)}, datagram.remote, &datagram.local);
  }
}

// Tells the sender of a short-header packet that its connection is unknown here. A 1200-byte
// datagram gives size 43, hence 26 random bytes beside the 16-byte token; a datagram too small to
// allow `smallest` gets no answer.
void Endpoint::send_stateless_reset(std::span<const std::uint8_t> dcid, const Datagram& datagram) {
  // A reset is always shorter than what caused it, so two endpoints cannot ping-pong resets.
  std::size_t size = std::min<std::size_t>(datagram.bytes.size() - 1, 43);
  constexpr std::size_t smallest = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 16 + 16;
  if (dcid.size() != cid_length || size < smallest) return;
  auto now = std::chrono::steady_clock::now();
  // A window opens with the first reset at least a second after the previous one opened, and
  // allows 64 for the whole endpoint, not per sender. Further ones are dropped until the next
  // window.
  if (now - reset_window_ >= 1s) {
    reset_window_ = now;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > resets_per_second) return;
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  stateless_reset_token(dcid, token.data());
  std::array<std::uint8_t, 64> random{};
  std::size_t random_size = size - 1 - token.size();
  ::gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random_size);
  std::array<std::uint8_t, 64> packet{};
  auto written = ngtcp2_pkt_write_stateless_reset(packet.data(), size, token.data(), random.data(),
                                                  random_size);
  if (written > 0) {
    send_raw({packet.data(), static_cast<std::size_t>(written)}, datagram.remote, &datagram.local);
  }
}

// The token depends only on the secret and the id. Connections get theirs from here and
// send_stateless_reset() computes it again, so the two agree without any table of issued tokens.
void Endpoint::stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* token) {
  ngtcp2_cid id;
  ngtcp2_cid_init(&id, cid.data(), cid.size());
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(),
                                               &id);
}

void Endpoint::on_punch(const Datagram& datagram, const Punch& punch) {
  if (punch.type == PunchType::probe) {
    // Probes are always answered, from the address they came to.
    auto reply = punch_packet(PunchType::reply, punch.nonce);
    send_raw(reply, datagram.remote, &datagram.local);
    return;
  }
  // The waiter leaves waiting_ under punch_mutex_, so a repeated reply finds nothing and each
  // target counts once. The answer is stored before raise(), so that the woken punch() finds it,
  // and the two mutexes are never held together.
  std::shared_ptr<PunchWaiter> waiter;
  {
    std::lock_guard lock(punch_mutex_);
    auto found = waiting_.find(punch.nonce);
    if (found == waiting_.end()) return;  // late, repeated or a stranger's
    waiter = std::move(found->second);
    waiting_.erase(found);
  }
  {
    std::lock_guard lock(*waiter->mutex);
    waiter->answers->push_back(waiter->index);
  }
  waiter->wake->raise();
}

// Converts each target first, so the family check and the search for duplicates see the converted
// form. The first occurrence stays and the order is kept; punch() uses positions in this result as
// target indices.
std::vector<Address> Endpoint::usable_targets(const std::vector<Address>& targets) const {
  std::vector<Address> usable;
  for (const auto& target : targets) {
    Address plain = unmapped(target);
    if (plain.port == 0 || plain.ip.is_unspecified()) continue;
    if (plain.ip.is_v6() && socket_.family() == AF_INET) continue;
    if (std::find(usable.begin(), usable.end(), plain) != usable.end()) continue;
    usable.push_back(plain);
  }
  return usable;
}

// Probes all targets in rounds until each has answered, the rounds are used up or the caller
// cancels. Each target has its own random nonce, which tells whose reply arrived. The report lists
// targets in the order their answers came, and `sent` counts probes, not targets: three silent
// targets make up to 30.
asio::awaitable<PunchReport> Endpoint::punch(std::vector<Address> targets) {
  if (closed()) throw Error(make_error_code(Errc::closed));
  auto usable = usable_targets(targets);
  if (usable.empty()) throw Error(make_error_code(Errc::no_candidate));

  auto executor = co_await asio::this_coro::executor;
  auto mutex = std::make_shared<std::mutex>();
  auto answers = std::make_shared<std::vector<std::size_t>>();
  auto wake = std::make_shared<async::Wakeup>(executor);
  std::vector<Nonce> nonces(usable.size());
  for (auto& nonce : nonces) {
    if (::gnutls_rnd(GNUTLS_RND_RANDOM, nonce.data(), nonce.size()) != 0) {
      throw std::runtime_error("punch nonce: random source failed");
    }
  }
  {
    // Registered before the first probe leaves, otherwise a quick reply would find no waiter and
    // be lost.
    std::lock_guard lock(punch_mutex_);
    for (std::size_t i = 0; i < nonces.size(); ++i) {
      waiting_[nonces[i]] = std::make_shared<PunchWaiter>(PunchWaiter{i, mutex, answers, wake});
    }
  }
  // However the punch ends, its nonces are forgotten.
  struct Forget {
    Endpoint& endpoint;
    const std::vector<Nonce>& nonces;
    // Erasing a nonce that on_punch() already took out does nothing, so all of them can be erased
    // alike.
    ~Forget() {
      std::lock_guard lock(endpoint.punch_mutex_);
      for (const auto& nonce : nonces) endpoint.waiting_.erase(nonce);
    }
  } forget{*this, nonces};

  PunchReport report;
  std::vector<bool> acknowledged(usable.size(), false);
  std::size_t answered = 0;
  auto take_answers = [&] {
    std::lock_guard lock(*mutex);
    for (std::size_t index : *answers) {
      if (acknowledged[index]) continue;
      acknowledged[index] = true;
      report.acknowledged.push_back(usable[index]);
      ++answered;
    }
    answers->clear();
  };

  asio::steady_timer tick(executor);
  auto next_tick = std::chrono::steady_clock::now() + punch_interval;
  try {
    for (int round = 0; round < punch_rounds && answered < usable.size(); ++round) {
      for (std::size_t i = 0; i < usable.size(); ++i) {
        if (acknowledged[i]) continue;
        SocketAddress to;
        to.size = to_sockaddr(usable[i], socket_.family(), to.storage);
        auto probe = punch_packet(PunchType::probe, nonces[i]);
        if (to.size > 0 && !send_raw(probe, to, nullptr)) ++report.sent;
      }
      tick.expires_at(next_tick);
      // Each wakeup collects answers and waits again until the tick ends the round; index 1 means
      // the timer won. The round ends early only when every target has answered.
      for (;;) {
        take_answers();
        if (answered == usable.size()) break;
        auto woke = co_await (wake->async_wait(asio::use_awaitable) ||
                              tick.async_wait(asio::use_awaitable));
        if (woke.index() == 1) break;
      }
      // The next tick; ticks missed while this task waited are not made up.
      auto now = std::chrono::steady_clock::now();
      // If the tick was due at 200 ms and the task resumes at 210, the next is at 400. If it
      // resumes only at 650, 400 is already past and the next is at 850, instead of a burst of
      // overdue rounds.
      next_tick += punch_interval;
      if (next_tick <= now) next_tick = now + punch_interval;
    }
  } catch (...) {
    if (!async::is_cancellation(std::current_exception())) throw;
    take_answers();  // the context ended: what arrived so far is the report
  }
  co_return report;
}

// Wire

bool Endpoint::send(std::span<const std::uint8_t> bytes, std::size_t segment,
                    const ngtcp2_path& path) {
  if (socket_closed_) return true;  // closing: the datagrams are dropped as on the network
  SocketAddress remote = socket_address(path.remote);
  SocketAddress local = socket_address(path.local);
  // While older datagrams wait, new ones must queue behind them even if the socket has room again,
  // or they would overtake.
  if (pending_.empty()) {
    auto failure = socket_.send(bytes, segment, remote, &local, 0);
    // Any result but a full socket counts as sent: a datagram lost to an error is for QUIC to
    // recover like one lost on the way.
    if (failure != asio::error::would_block) return true;
  }
  // False tells the connection to pause, not to send these bytes again: they are queued here or,
  // beyond the limit, dropped. With 16,777,000 bytes waiting, another 1,200 would pass 16,777,216
  // and are dropped.
  if (pending_bytes_ + bytes.size() <= pending_limit) {
    pending_.push_back({{bytes.begin(), bytes.end()}, segment, remote, local});
    pending_bytes_ += bytes.size();
  }
  // The flag keeps a single write_when_ready() running, so two of them never drain the same queue.
  if (!waiting_writable_) {
    waiting_writable_ = true;
    asio::co_spawn(io_, write_when_ready(), asio::detached);
  }
  return false;
}

// Empties pending_ as the socket allows, then resumes the connections that were held up. A full
// socket leaves the front datagram in place for the next wait; any other error drops it, so that
// one bad destination cannot block the rest.
asio::awaitable<void> Endpoint::write_when_ready() {
  auto self = shared_from_this();
  while (!pending_.empty()) {
    auto [waited] = co_await socket_.async_wait_writable(asio::as_tuple(asio::use_awaitable));
    if (waited || socket_closed_) break;
    while (!pending_.empty()) {
      auto& next = pending_.front();
      auto failure = socket_.send(next.bytes, next.segment, next.remote, &next.local, 0);
      if (failure == asio::error::would_block) break;
      pending_bytes_ -= next.bytes.size();
      pending_.pop_front();
    }
  }
  // Cleared before the writers run, because their write() may fill the socket again and send()
  // must then be able to start a new waiter.
  waiting_writable_ = false;
  // Taken out first, since write() may lead to want_write(), which appends to writers_ and would
  // invalidate the loop.
  auto writers = std::move(writers_);
  writers_.clear();
  for (auto& connection : writers) connection->write();
}

void Endpoint::want_write(std::shared_ptr<Connection> connection) {
  if (std::find(writers_.begin(), writers_.end(), connection) == writers_.end()) {
    writers_.push_back(std::move(connection));
  }
}

// A connection may be listed under several ids. Each entry owns it, so it is not freed until its
// ids are removed or close() clears the table.
void Endpoint::add_connection_id(std::span<const std::uint8_t> cid,
                                 std::shared_ptr<Connection> connection) {
  by_id_[key_of(cid)] = std::move(connection);
}

void Endpoint::remove_connection_id(std::span<const std::uint8_t> cid) {
  by_id_.erase(key_of(cid));
}

// The listener may have closed while the handshake was under way. try_push() does not wait when
// the queue is full, because waiting would stall every connection on this thread; the newcomer is
// refused instead.
void Endpoint::handshake_completed(std::shared_ptr<Connection> connection) {
  if (!serving_) return connection->close(code::listener_closed, "listener closed");
  serving_->connections_.try_push(connection)
      ? void()
      : connection->close_transport(0x2, "too many connections waiting");
}

// The posted task holds a reference, so the connection outlives the call that reported it. If
// close() empties the set first, the erase finds nothing and does no harm.
void Endpoint::connection_finished(Connection& connection) {
  for (auto at = connections_.begin(); at != connections_.end(); ++at) {
    if (at->get() == &connection) {
      // Erased later: the connection may be deep in its own call stack now.
      asio::post(io_,
                 [self = shared_from_this(), held = *at] { self->connections_.erase(held); });
      return;
    }
  }
}

}  // namespace quenda::tunnel::transport::direct
