/*
 * Runs a numbered message channel between a desktop and a phone over one stream. establish queues
 * this side's hello, starts a writer and a reader and returns the connection once the peer's hello
 * has been checked; only then does the keep-alive start. Senders put messages in outbox_ and wait
 * for the writer's report, while the reader's own answers go through replies_, which the writer
 * prefers. The first error handed to fail ends everything: it is kept in err_, wakes all waiters
 * and closes the stream. spawn counts the running tasks, so that close and a failed establish can
 * wait until the last one has ended.
 */
#include "rendezvous/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "async/within.h"
#include "identity/identity.h"

namespace quenda::tunnel::rendezvous {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using boost::system::error_code;

namespace {

// Bounds outbox_ and replies_ separately: a full outbox_ makes senders wait, a full replies_ ends
// the connection.
constexpr std::size_t queue_room = 16;
constexpr std::size_t unanswered_pings = 4;
constexpr std::size_t read_buffer_size = 4096;
constexpr std::size_t first_write_buffer = 1024;
constexpr auto default_hello_timeout = 20s;
constexpr auto default_write_timeout = 15s;
constexpr auto default_punch_timeout = 5s;
constexpr auto default_ping_interval = 10s;
constexpr auto default_candidate_ttl = 120s;
constexpr auto shortest_candidate_ttl = 1s;
constexpr auto longest_candidate_ttl = 600s;

// Cuts off fractions, so 1.9 ms is shown as 1.
std::int64_t millis(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string text_of(std::chrono::nanoseconds duration) { return duration_text(millis(duration)); }

// Safe to call with a null pointer or an exception not derived from std::exception; both give the
// fallback text.
std::string what(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
  }
  return "unknown failure";
}

// Equal keys, compared in the same time for every key of the same length.
bool same_key(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    differ |= static_cast<unsigned char>(left[i] ^ right[i]);
  }
  return differ == 0;
}

std::exception_ptr violation(const std::string& detail) {
  return std::make_exception_ptr(Error(Kind::protocol_violation, detail));
}

// Carries the transport's closed code, so a peer that hangs up looks to callers like a closed
// transport and not like a read error.
std::exception_ptr peer_ended(const std::string& cause) {
  return std::make_exception_ptr(transport::Error(
      transport::make_error_code(transport::Errc::closed),
      "transport closed: the peer ended the channel: " + cause));
}

Role other(Role role) { return role == Role::desktop ? Role::phone : Role::desktop; }

// Throws on a key that does not parse, which the constructor relies on when it parses the peer key
// again. For the ping interval and the idle timeout, zero means the default and a negative value
// means off.
Config normalized(Config config) {
  auto parse = [](const std::string& key, const char* what) {
    try {
      (void)identity::parse_public_key(key);
    } catch (const std::exception& error) {
      throw std::runtime_error(std::string(what) + error.what());
    }
  };
  parse(config.local_key, "rendezvous local key: ");
  parse(config.peer_key, "rendezvous peer key: ");
  if (config.hello_timeout <= 0s) config.hello_timeout = default_hello_timeout;
  if (config.write_timeout <= 0s) config.write_timeout = default_write_timeout;
  if (config.punch_timeout <= 0s) config.punch_timeout = default_punch_timeout;
  // The order matters: the default must be filled in before negatives become zero, and the idle
  // timeout follows from the final interval. Two zeros give 10 s and 30 s; a negative interval
  // with a zero idle timeout gives zero for both, and no keep-alive runs.
  if (config.ping_interval == 0s) config.ping_interval = default_ping_interval;
  if (config.ping_interval < 0s) config.ping_interval = 0s;
  if (config.idle_timeout == 0s) config.idle_timeout = 3 * config.ping_interval;
  if (config.idle_timeout < 0s) config.idle_timeout = 0s;
  if (!config.now) config.now = [] { return std::chrono::system_clock::now(); };
  if (!config.logf) config.logf = [](std::string_view) {};
  return config;
}

}  // namespace

// Entries that do not parse are skipped, so the result can be shorter than the candidate list.
std::vector<transport::Address> CandidateSet::addr_ports() const {
  std::vector<transport::Address> addresses;
  for (const auto& candidate : candidates) {
    if (auto address = transport::parse_address(candidate.a)) addresses.push_back(*address);
  }
  return addresses;
}

// Gives nullopt for a null pointer and for exceptions other than this protocol's Error, such as
// transport or timeout failures.
std::optional<Kind> kind_of(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Error& failure) {
    return failure.kind();
  } catch (...) {
  }
  return std::nullopt;
}

// The writer's answer to one sender, guarded by the connection's mutex.
struct Conn::Report {
  explicit Report(asio::any_io_executor executor) : signal(std::move(executor)) {}
  async::Signal signal;
  bool written = false;       // the writer finished with the message
  std::exception_ptr failure;  // and this went wrong
};

// The later initializers read config_, not the parameter, which has been moved from by then;
// config_ and stream_ must therefore be declared ahead of the members that use them.
Conn::Conn(std::shared_ptr<transport::Stream> stream, Config config)
    : stream_(std::move(stream)),
      config_(std::move(config)),
      peer_role_(role_name(other(config_.role))),
      peer_name_(identity::fingerprint(identity::parse_public_key(config_.peer_key))),
      started_(std::chrono::steady_clock::now()),
      done_(stream_->get_executor()),
      hello_done_(stream_->get_executor()),
      writer_wake_(stream_->get_executor()),
      room_(stream_->get_executor()),
      tasks_ended_(stream_->get_executor()) {}

// Each task's completion handler holds a shared pointer to the connection, so this runs only after
// the spawned tasks have ended.
Conn::~Conn() { stream_->close(); }

asio::awaitable<std::shared_ptr<Conn>> Conn::accept(transport::ControlSession& session,
                                                    Config config) {
  std::shared_ptr<transport::Stream> stream;
  try {
    stream = co_await session.accept_control();
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("accept control stream: ") + error.what());
  }
  co_return co_await establish(std::move(stream), std::move(config));
}

asio::awaitable<std::shared_ptr<Conn>> Conn::establish(std::shared_ptr<transport::Stream> stream,
                                                       Config config) {
  if (!stream) throw std::runtime_error("rendezvous stream is required");
  try {
    // When the stream belongs to a session, the session's key decides: it fills an empty peer key
    // and must equal a configured one. Without a session the peer key has to come from the
    // configuration.
    if (auto session = stream->session()) {
      std::string key = session->peer_key();
      if (config.peer_key.empty()) {
        config.peer_key = key;
      } else if (config.peer_key != key) {
        throw Error(Kind::peer_mismatch, "configured key differs from the session key");
      }
    }
    config = normalized(std::move(config));
  } catch (...) {
    // The stream was handed over to this function, so it is closed here when no connection is
    // there yet to do it.
    stream->close();
    throw;
  }

  // The shared pointer must exist before the first spawn, which calls shared_from_this.
  std::shared_ptr<Conn> conn(new Conn(stream, std::move(config)));
  Message hello;
  hello.type = "hello";
  hello.hello = Hello{protocol_version, std::string(role_name(conn->config_.role)),
                      conn->config_.local_key};
  // Queued before either loop starts, so the hello is the first message in outbox_ and goes out as
  // frame 1.
  conn->outbox_.push_back({std::move(hello), {}, {}});
  conn->spawn(conn->write_loop());
  conn->spawn(conn->read_loop());

  asio::steady_timer limit(stream->get_executor(), conn->config_.hello_timeout);
  try {
    // The first to finish decides: index 0 is a checked hello, 1 the connection's end and 2 the
    // time limit. Only the limit needs a fail here, because an ended connection already has its
    // error.
    auto first = co_await (conn->hello_done_.async_wait(asio::use_awaitable) ||
                           conn->done_.async_wait(asio::use_awaitable) ||
                           limit.async_wait(asio::use_awaitable));
    if (first.index() == 2) {
      conn->fail(std::make_exception_ptr(
          std::runtime_error("rendezvous hello: no answer in " +
                             text_of(conn->config_.hello_timeout) + ": deadline exceeded")));
    }
  } catch (const std::exception& error) {
    conn->fail(std::make_exception_ptr(
        std::runtime_error(std::string("rendezvous hello: ") + error.what())));
  }
  // Asked even after a good hello, since the connection may have failed in the meantime. The wait
  // lets both loops finish before the caller sees the exception.
  if (auto failure = conn->err()) {
    co_await conn->tasks_ended_.async_wait(asio::use_awaitable);
    std::rethrow_exception(failure);
  }
  if (conn->config_.ping_interval > 0s || conn->config_.idle_timeout > 0s) {
    conn->spawn(conn->keep_alive());
  }
  co_return conn;
}

// The count reaches zero only when the last task ends. A punch is spawned from inside the read
// loop, itself a counted task, so tasks_ended_ cannot be set in between. An exception that leaves
// a task is dropped here, so tasks must report failures through fail themselves.
void Conn::spawn(asio::awaitable<void> task) {
  ++tasks_;
  asio::co_spawn(stream_->get_executor(), std::move(task),
                 [self = shared_from_this()](std::exception_ptr) {
                   if (--self->tasks_ == 0) self->tasks_ended_.set();
                 });
}

// Only the first call has an effect, so err_ keeps the original cause and the errors that follow
// from closing the stream are ignored.
void Conn::fail(std::exception_ptr error) {
  std::deque<Outgoing> dropped;
  {
    std::lock_guard lock(mutex_);
    if (err_) return;
    err_ = error;
    // The queues are emptied under the lock, but the waiting senders are signalled after it is
    // released. Their reports still have written false, which tells send to throw err_.
    dropped.swap(outbox_);
    for (auto& reply : replies_) dropped.push_back(std::move(reply));
    replies_.clear();
  }
  done_.set();
  writer_wake_.raise();
  room_.raise();
  for (auto& item : dropped) {
    if (item.report) item.report->signal.set();
  }
  // Closing makes a pending read or write finish, which lets the two loops end.
  stream_->close();
}

std::exception_ptr Conn::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// After an earlier failure this changes nothing in err_ and only waits. A task started by spawn
// must not await it, as it would be waiting for its own end.
asio::awaitable<void> Conn::close() {
  fail(std::make_exception_ptr(
      transport::Error(transport::make_error_code(transport::Errc::closed))));
  co_await tasks_ended_.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Conn::wait_done() { co_await done_.async_wait(asio::use_awaitable); }

void Conn::log(const std::string& line) const { config_.logf(line); }

// Measured on the steady clock, so changes of the wall clock cannot make a peer look silent.
std::int64_t Conn::since_start() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              started_)
      .count();
}

// Writer

// Answers go first, but never before this side's hello, which is frame 1.
std::optional<Conn::Outgoing> Conn::take_outgoing() {
  std::lock_guard lock(mutex_);
  if (!replies_.empty() && sent_seq_.load() > 0) {
    Outgoing item = std::move(replies_.front());
    replies_.pop_front();
    return item;
  }
  if (!outbox_.empty()) {
    Outgoing item = std::move(outbox_.front());
    outbox_.pop_front();
    // Only senders of outbox_ messages wait for room; taking an answer frees nothing they could
    // use.
    room_.raise();
    return item;
  }
  return std::nullopt;
}

asio::awaitable<void> Conn::write_loop() {
  std::string frame;
  frame.reserve(first_write_buffer);
  // Written is set for failures too: it separates a message the writer dealt with from one that
  // fail dropped out of the queue.
  auto finish = [this](const std::shared_ptr<Report>& report, std::exception_ptr failure) {
    if (!report) return;
    {
      std::lock_guard lock(mutex_);
      report->written = true;
      report->failure = failure;
    }
    report->signal.set();
  };
  for (;;) {
    auto item = take_outgoing();
    if (!item) {
      // Tested only when nothing is queued; fail empties both queues, so the loop gets here soon
      // after the end.
      if (done()) co_return;
      co_await writer_wake_.async_wait(asio::use_awaitable);
      continue;
    }
    // Numbers are given when a message is written, not when it is queued. An answer that overtakes
    // queued messages thus still gets the next number, and the peer sees no gap, which it would
    // treat as a violation.
    std::uint64_t seq = sent_seq_.load() + 1;
    item->message.seq = seq;
    std::string payload;
    try {
      payload = encode_message(item->message);
    } catch (...) {
      finish(item->report, std::current_exception());
      fail(std::current_exception());
      co_return;
    }
    // Must run before the bytes leave: a ping has to be in pings_ before its pong can arrive, or
    // match would refuse the pong. It is called without mutex_ because the callbacks take that
    // lock themselves.
    if (item->numbered) item->numbered(seq);
    sent_seq_ = seq;

    frame.clear();
    frame += frame_bytes(payload);
    // A write that makes no progress for the write timeout ends the connection: closing the
    // stream fails the write.
    asio::steady_timer limit(stream_->get_executor(), config_.write_timeout);
    // A weak pointer keeps the timer from prolonging the connection's life. Cancelling the timer
    // after the write arrives here as an error code and is ignored.
    limit.async_wait([weak = weak_from_this(), timeout = config_.write_timeout](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->fail(std::make_exception_ptr(std::runtime_error(
            "write rendezvous frame: no progress in " + text_of(timeout) + ": i/o timeout")));
      }
    });
    auto [failure, written] = co_await asio::async_write(*stream_, asio::buffer(frame),
                                                         asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    if (failure) {
      auto error = std::make_exception_ptr(
          std::runtime_error("write rendezvous frame: " + failure.message()));
      finish(item->report, error);
      fail(error);
      co_return;
    }
    finish(item->report, nullptr);
  }
}

// Sending

asio::awaitable<void> Conn::send(Message message, std::function<void(std::uint64_t)> numbered) {
  // Both checks come before queueing, so an unsuitable message throws to its caller and leaves the
  // connection running.
  if (!may_send(config_.role, message.type)) {
    throw Error(Kind::protocol_violation, "the " + std::string(role_name(config_.role)) +
                                              " does not send " + message.type);
  }
  check_sendable(message);
  auto report = std::make_shared<Report>(stream_->get_executor());
  // The room is tested again after each wake-up, because another sender may have taken the free
  // place. The message is moved only when it is actually queued, so a repeated pass still has it.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (err_) std::rethrow_exception(err_);
      if (outbox_.size() < queue_room) {
        outbox_.push_back({std::move(message), std::move(numbered), report});
        break;
      }
    }
    co_await room_.async_wait(asio::use_awaitable);
  }
  writer_wake_.raise();
  co_await report->signal.async_wait(asio::use_awaitable);
  std::lock_guard lock(mutex_);
  if (!report->written) std::rethrow_exception(err_);
  if (report->failure) std::rethrow_exception(report->failure);
}

asio::awaitable<CandidateSet> Conn::send_candidates(std::vector<pairing::Candidate> list,
                                                    std::chrono::milliseconds ttl) {
  // Zero selects 120 s. Both bounds are allowed: 1000 ms and 600 s pass, 999 ms is refused.
  if (ttl == 0ms) ttl = default_candidate_ttl;
  if (ttl < shortest_candidate_ttl || ttl > longest_candidate_ttl) {
    throw std::runtime_error("candidate TTL " + duration_text(ttl.count()) + " is outside [" +
                             text_of(shortest_candidate_ttl) + ", " +
                             text_of(longest_candidate_ttl) + "]");
  }
  auto usable = candidates::usable_candidates(list);
  Message message;
  message.type = "candidates";
  message.candidates = CandidateList{ttl.count(), usable};
  // Shared with the callback, which runs in the writer's task and can still be held there if this
  // coroutine goes away first.
  auto sent = std::make_shared<CandidateSet>();
  sent->candidates = std::move(usable);
  // Named, not a temporary of the co_await expression: the compiler destroys such temporaries
  // twice.
  std::function<void(std::uint64_t)> record = [this, sent, ttl](std::uint64_t seq) {
    // The lifetime starts when the list gets its number, so time spent in the queue does not
    // shorten it. local_ is set before the write and so names this list even if the write then
    // fails.
    sent->seq = seq;
    sent->at = now();
    sent->expires_at = sent->at + ttl;
    std::lock_guard lock(mutex_);
    local_ = *sent;
  };
  co_await send(std::move(message), std::move(record));
  co_return *sent;
}

asio::awaitable<void> Conn::send_reach_update(candidates::Card card) {
  // A card for another desktop's key is refused here; the receiving side makes the same comparison
  // against its peer key.
  if (!same_key(card.desktop.k, config_.local_key)) {
    throw Error(Kind::peer_mismatch, "reach card belongs to another desktop");
  }
  Message message;
  message.type = "reach_update";
  message.reach_update = std::move(card);
  std::function<void(std::uint64_t)> unnumbered;
  co_await send(std::move(message), std::move(unnumbered));
}

// Answers go out before queued messages; a peer that makes them pile up is not reading.
void Conn::answer(Message message) {
  {
    std::lock_guard lock(mutex_);
    if (err_) return;
    // The seventeenth waiting answer throws through receive into the read loop, which ends the
    // connection. Waiting for room instead would stall reading behind a peer that does not read.
    if (replies_.size() >= queue_room) {
      std::rethrow_exception(violation(std::to_string(queue_room) +
                                       " answers wait for a peer that is not reading"));
    }
    replies_.push_back({std::move(message), {}, {}});
  }
  writer_wake_.raise();
}

// Keep-alive

asio::awaitable<void> Conn::keep_alive() {
  // With pings off, the idle check still needs a tick: a third of the idle timeout, so 30 s is
  // checked every 10 s, but at least 1 ms apart.
  auto period = config_.ping_interval > 0s
                    ? config_.ping_interval
                    : std::max<std::chrono::nanoseconds>(config_.idle_timeout / 3, 1ms);
  asio::steady_timer tick(stream_->get_executor());
  for (;;) {
    tick.expires_after(period);
    co_await (tick.async_wait(asio::use_awaitable) || done_.async_wait(asio::use_awaitable));
    if (done()) co_return;
    // Silence is tested only at ticks, so it can be noticed up to a period late: with a 10 s
    // interval and a 25 s limit, a peer silent from the start is dropped at the 30 s tick.
    std::chrono::nanoseconds silence(since_start() - last_received_ns_.load());
    if (config_.idle_timeout > 0s && silence >= config_.idle_timeout) {
      fail(std::make_exception_ptr(Error(Kind::peer_silent, "nothing received for " +
                                                                text_of(silence))));
      co_return;
    }
    if (config_.ping_interval <= 0s) continue;
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      // A ping that finds no room is simply skipped; the idle timeout, not the number of missing
      // pongs, decides that a peer is gone. pings_ holds only pings that already have a number.
      if (!err_ && pings_.size() < unanswered_pings && outbox_.size() < queue_room) {
        Message ping;
        ping.type = "ping";
        // Queued directly, without a report, because waiting in send would hold up the idle check
        // behind a slow write.
        outbox_.push_back({std::move(ping),
                           [this](std::uint64_t seq) {
                             std::lock_guard inner(mutex_);
                             pings_.insert(seq);
                           },
                           {}});
        queued = true;
      }
    }
    if (queued) writer_wake_.raise();
  }
}

// Reader

asio::awaitable<void> Conn::read_loop() {
  std::array<char, read_buffer_size> buffered;
  std::size_t begin = 0;
  std::size_t end = 0;
  // One buffer serves all frames, so frame_length has to refuse lengths above frame_limit before
  // the payload is read.
  std::vector<char> payload(frame_limit);
  // Fills `out` from the buffered bytes and the stream; the stream's failure when it ends first.
  auto read_exactly = [&](char* out, std::size_t count) -> asio::awaitable<error_code> {
    while (count > 0) {
      // The stream is read only when the buffer is used up. If a header and a 10-byte payload
      // arrive together as 14 bytes, the header takes 4, the payload takes the other 10, and the
      // next header causes the next read.
      if (begin == end) {
        auto [failure, got] = co_await stream_->async_read_some(
            asio::buffer(buffered), asio::as_tuple(asio::use_awaitable));
        if (failure) co_return failure;
        begin = 0;
        end = got;
        continue;
      }
      std::size_t take = std::min(count, end - begin);
      std::memcpy(out, buffered.data() + begin, take);
      begin += take;
      out += take;
      count -= take;
    }
    co_return error_code{};
  };
  auto read_failure = [](const error_code& failure, bool inside) {
    // The end of the stream is a plain EOF while a header is awaited and an unexpected one within
    // a payload.
    if (failure == asio::error::eof) return peer_ended(inside ? "unexpected EOF" : "EOF");
    return std::make_exception_ptr(
        std::runtime_error("read rendezvous frame: " + failure.message()));
  };

  for (;;) {
    std::array<std::uint8_t, 4> header{};
    if (auto failure = co_await read_exactly(reinterpret_cast<char*>(header.data()), 4)) {
      co_return fail(read_failure(failure, false));
    }
    std::size_t length = 0;
    try {
      length = frame_length(header);
    } catch (...) {
      co_return fail(std::current_exception());
    }
    if (auto failure = co_await read_exactly(payload.data(), length)) {
      co_return fail(read_failure(failure, true));
    }
    // Set only for a complete frame, so a peer that trickles single bytes of one still counts as
    // silent.
    last_received_ns_ = since_start();
    // Handlers are called from receive, so an exception thrown by one closes the channel just as a
    // malformed message does.
    try {
      receive(decode_message(std::string_view(payload.data(), length)));
    } catch (...) {
      auto error = std::current_exception();
      log("rendezvous: closing channel with " + peer_name_ + ": " + what(error));
      co_return fail(error);
    }
    // A handler may have ended the connection while the frame was processed.
    if (done()) co_return;
  }
}

void Conn::check_hello(const Hello& hello) {
  // The version comes first, so a peer of another version gets that error even if its role or key
  // would not match either.
  if (hello.proto != protocol_version) {
    throw Error(Kind::version_unsupported, "peer speaks version " + std::to_string(hello.proto) +
                                               ", this side " +
                                               std::to_string(protocol_version));
  }
  if (hello.role != peer_role_) {
    throw Error(Kind::peer_mismatch,
                "peer announced role " + hello.role + " instead of " + peer_role_);
  }
  if (!same_key(hello.key, config_.peer_key)) {
    throw Error(Kind::peer_mismatch, "hello key differs from the transport key");
  }
}

// Takes frames strictly in order: after seq 5, another 5 is a repetition, 7 skips 6, and only 6 is
// accepted. All refusals are thrown, and the read loop turns them into the end of the connection.
void Conn::receive(Message message) {
  std::uint64_t n = message.seq;
  const std::string& type = message.type;
  if (n <= recv_seq_) {
    throw Error(Kind::frame_repeated, type + " seq " + std::to_string(n) + " after seq " +
                                          std::to_string(recv_seq_));
  }
  if (n > recv_seq_ + 1) {
    throw Error(Kind::protocol_violation, "seq " + std::to_string(n) + " skips seq " +
                                              std::to_string(recv_seq_ + 1));
  }
  recv_seq_ = n;
  if (!got_hello_) {
    if (type != "hello") {
      throw Error(Kind::protocol_violation, "first frame is " + type + " instead of hello");
    }
    // Dereferencing the optional part relies on decode_message filling in the member that belongs
    // to the type, here and in the branches below.
    check_hello(*message.hello);
    got_hello_ = true;
    hello_done_.set();
    return;
  }
  // The peer's role, not this side's, decides what it may send.
  if (!may_send(other(config_.role), type)) {
    throw Error(Kind::protocol_violation, "the " + peer_role_ + " may not send " + type);
  }
  const auto& handler = config_.handler;
  if (type == "ping") {
    Message pong;
    pong.type = "pong";
    pong.pong = Pong{n};
    answer(std::move(pong));
  } else if (type == "pong") {
    match(type, message.pong->ping, pings_);
  } else if (type == "hello") {
    throw Error(Kind::protocol_violation, "repeated hello");
  } else if (type == "punch_ack") {
    match(type, message.punch_ack->request, punches_);
  } else if (type == "candidates") {
    // The expiry is counted from arrival on this side's clock, so the two devices' clocks need not
    // agree.
    auto at = now();
    CandidateSet set{n, *message.candidates->list, at,
                     at + std::chrono::milliseconds(message.candidates->ttl_ms)};
    {
      std::lock_guard lock(mutex_);
      peer_ = set;
    }
    // Called after the lock is released, so a handler can use methods that take mutex_.
    if (handler.candidates) handler.candidates(set);
  } else if (type == "path_report") {
    if (handler.path_report) handler.path_report(*message.path_report);
  } else if (type == "reach_update") {
    if (!same_key(message.reach_update->desktop.k, config_.peer_key)) {
      throw Error(Kind::peer_mismatch, "reach card names another desktop key");
    }
    if (handler.reach_update) handler.reach_update(*message.reach_update);
  } else if (type == "punch_request") {
    serve_punch(n, message.punch_request->candidates);
  }
}

// Erasing the number lets each frame be answered once. With 9 frames sent and ping 7 waiting, a
// first pong for 7 passes, a second one is a repetition, and one for 12 names a frame that was not
// sent.
void Conn::match(std::string_view type, std::uint64_t number, std::set<std::uint64_t>& waiting) {
  std::lock_guard lock(mutex_);
  if (waiting.erase(number) > 0) return;
  if (number > sent_seq_.load()) {
    throw Error(Kind::protocol_violation, std::string(type) + " names frame " +
                                              std::to_string(number) + ", which was never sent");
  }
  throw Error(Kind::frame_repeated, std::string(type) + " for frame " + std::to_string(number) +
                                        ", which awaits no answer");
}

// Punches

void Conn::serve_punch(std::uint64_t request, std::uint64_t list) {
  std::string refusal;
  std::vector<transport::Address> targets;
  {
    std::lock_guard lock(mutex_);
    // Suppose the newest list is frame 8 and the request is frame 9. Naming 8 goes on to the
    // checks below, a lower number is answered as stale, and 9 or more is a violation, as is any
    // request before the first list.
    if (!(list < request && peer_ && list <= peer_->seq)) {
      throw Error(Kind::protocol_violation, "punch_request names frame " + std::to_string(list) +
                                                ", which is not a candidate list");
    }
    if (list < peer_->seq) {
      refusal = "candidates_stale";
    } else if (now() >= peer_->expires_at) {
      refusal = "candidates_expired";
    } else if (peer_->candidates.empty()) {
      refusal = "no_candidates";
    } else if (!config_.puncher) {
      refusal = "unsupported";
    } else if (punching_) {
      refusal = "busy";
    } else {
      // Set under the same lock as the test above, so at most one punch runs at a time; run_punch
      // clears it.
      punching_ = true;
      targets = peer_->addr_ports();
    }
  }
  Message ack;
  ack.type = "punch_ack";
  // The answer says only whether the punch was started. Its outcome goes to this side's
  // punch_served handler.
  ack.punch_ack = PunchAck{request, refusal.empty(), refusal};
  if (!refusal.empty()) {
    log("rendezvous: refused punch " + std::to_string(request) + " from " + peer_name_ +
        ": " + refusal);
  } else {
    spawn(run_punch(request, std::move(targets)));
  }
  answer(std::move(ack));
}

asio::awaitable<void> Conn::run_punch(std::uint64_t request,
                                      std::vector<transport::Address> targets) {
  PunchResult result;
  result.request = request;
  // Copied before the targets are moved into the puncher, so the handler can see what was tried.
  result.candidates = targets;
  auto started = std::chrono::steady_clock::now();
  try {
    // The connection's end stops the punch as its time limit does.
    auto ended = co_await async::within(
        config_.punch_timeout,
        config_.puncher->punch(std::move(targets)) || done_.async_wait(asio::use_awaitable));
    // The report is filled only if the punch finished first. If the connection ended first, it
    // stays at its default and no error is recorded.
    if (ended.index() == 0) result.report = std::get<0>(std::move(ended));
  } catch (...) {
    result.error = std::current_exception();
  }
  result.duration = std::chrono::steady_clock::now() - started;
  {
    // Reached after success and failure alike; if it were skipped, later requests would be refused
    // as busy.
    std::lock_guard lock(mutex_);
    punching_ = false;
  }
  if (result.error) {
    log("rendezvous: punch " + std::to_string(request) + " for " + peer_name_ +
        " failed: " + what(result.error));
  }
  // Also called for failed punches, with error set, so a handler has to look at that before it
  // uses the report.
  if (config_.handler.punch_served) config_.handler.punch_served(result);
}

}  // namespace quenda::tunnel::rendezvous
