// One rendezvous connection on one control stream: the hello exchange that binds the channel to
// the transport's authenticated key, the sequence numbers of both directions, the keep-alive,
// the peer's latest candidate list, the punches the phone asks for, and the path reports passed
// to the owner. Every protocol error ends the connection; there is no resynchronisation.
//
// Both roles speak it; this program takes the desktop role. The phone's dialling after a punch
// is not part of this program.
//
// Tasks: one writer, one reader, the keep-alive when it is on, and at most one punch at a time,
// all on the stream's executor. Handler callbacks run on the reader (Candidates, ReachUpdate,
// PathReport) or the punch task (PunchServed) with no lock held; while one runs no frame is read.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "async/signal.h"
#include "rendezvous/message.h"
#include "transport/transport.h"

namespace quenda::tunnel::rendezvous {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A candidate list sent or received, with the frame that carried it.
struct CandidateSet {
  std::uint64_t seq = 0;
  std::vector<pairing::Candidate> candidates;
  std::chrono::system_clock::time_point at{};
  std::chrono::system_clock::time_point expires_at{};
  // The addresses that parse, in list order.
  std::vector<transport::Address> addr_ports() const;
};

// What one served punch did.
struct PunchResult {
  std::uint64_t request = 0;                  // the punch request's seq
  std::vector<transport::Address> candidates;  // what was punched toward
  transport::PunchReport report;
  std::chrono::nanoseconds duration{};
  std::exception_ptr error;  // null when the punch succeeded
};

// The owner's callbacks; each one is optional.
struct Handler {
  std::function<void(const CandidateSet&)> candidates;
  std::function<void(const candidates::Card&)> reach_update;
  std::function<void(const PathReport&)> path_report;
  std::function<void(const PunchResult&)> punch_served;
};

struct Config {
  Role role = Role::desktop;
  std::string local_key;  // this side's Ed25519 public key, base64url
  std::string peer_key;   // the key the peer must hold; empty: the transport session's
  std::shared_ptr<transport::Puncher> puncher;  // none: punch requests are refused
  Handler handler;
  // Zero or negative: 20 s, 15 s and 5 s.
  std::chrono::nanoseconds hello_timeout{};
  std::chrono::nanoseconds write_timeout{};
  std::chrono::nanoseconds punch_timeout{};
  // Zero: 10 s; negative: no pings.
  std::chrono::nanoseconds ping_interval{};
  // Zero: three ping intervals (off without pings); negative: never.
  std::chrono::nanoseconds idle_timeout{};
  Clock now;                                     // unset: the system clock
  std::function<void(std::string_view)> logf;    // unset: discarded
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The session's control stream, then establish(). "accept control stream: <cause>".
  static boost::asio::awaitable<std::shared_ptr<Conn>> accept(transport::ControlSession& session,
                                                              Config config);
  // Exchanges hellos on `stream` and starts the connection. A failure closes the stream and
  // throws: Error for the protocol's own kinds, std::runtime_error for a bad configuration or a
  // late hello, the transport's or the awaiting coroutine's error otherwise.
  static boost::asio::awaitable<std::shared_ptr<Conn>> establish(
      std::shared_ptr<transport::Stream> stream, Config config);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the usable candidates of `list` (valid, distinct addresses, at most 16) valid for
  // `ttl` (zero: 120 s; outside 1 s to 600 s refused) and returns the set sent. Throws when the
  // message is refused or the connection ended.
  boost::asio::awaitable<CandidateSet> send_candidates(std::vector<pairing::Candidate> list,
                                                       std::chrono::milliseconds ttl);
  // Sends this desktop's reach card. Error(peer_mismatch) for a card of another desktop,
  // Error(protocol_violation) in the phone role.
  boost::asio::awaitable<void> send_reach_update(candidates::Card card);

  // Ends the connection with transport::Errc::closed and waits for its tasks.
  boost::asio::awaitable<void> close();
  // Completes once the connection has ended.
  boost::asio::awaitable<void> wait_done();
  bool done() const { return done_.is_set(); }
  // What ended the connection; null while it runs.
  std::exception_ptr err() const;
  const std::string& peer_key() const { return config_.peer_key; }

 private:
  struct Report;
  struct Outgoing {
    Message message;
    std::function<void(std::uint64_t seq)> numbered;  // told the seq just before the write
    std::shared_ptr<Report> report;                   // none: nobody waits for the write
  };
  Conn(std::shared_ptr<transport::Stream> stream, Config config);

  void fail(std::exception_ptr error);
  void spawn(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> keep_alive();
  boost::asio::awaitable<void> run_punch(std::uint64_t request,
                                         std::vector<transport::Address> targets);
  // Queues a message of this side and waits for its write.
  boost::asio::awaitable<void> send(Message message,
                                    std::function<void(std::uint64_t)> numbered = {});
  std::optional<Outgoing> take_outgoing();
  void answer(Message message);
  void receive(Message message);
  void check_hello(const Hello& hello);
  void match(std::string_view type, std::uint64_t number, std::set<std::uint64_t>& waiting);
  void serve_punch(std::uint64_t request, std::uint64_t list);
  void log(const std::string& line) const;
  std::chrono::system_clock::time_point now() const { return config_.now(); }
  std::int64_t since_start() const;

  std::shared_ptr<transport::Stream> stream_;
  Config config_;
  std::string peer_role_;
  std::string peer_name_;  // the peer key's fingerprint: log lines carry no keys
  std::chrono::steady_clock::time_point started_;

  async::Signal done_;
  async::Signal hello_done_;
  async::Wakeup writer_wake_;  // an item was queued, or the connection ended
  async::Wakeup room_;         // the outbox has room again, or the connection ended
  async::Signal tasks_ended_;  // set when the last task has ended
  std::atomic<int> tasks_ = 0;

  std::atomic<std::int64_t> last_received_ns_ = 0;  // since started_
  std::atomic<std::uint64_t> sent_seq_ = 0;
  std::uint64_t recv_seq_ = 0;  // the reader's own
  bool got_hello_ = false;      // the reader's own

  mutable std::mutex mutex_;
  std::exception_ptr err_;
  std::deque<Outgoing> outbox_;
  std::deque<Outgoing> replies_;
  std::optional<CandidateSet> local_;
  std::optional<CandidateSet> peer_;
  std::set<std::uint64_t> pings_;    // pings waiting for their pong
  std::set<std::uint64_t> punches_;  // punch requests of this side waiting for their ack
  bool punching_ = false;
};

// The protocol kind of `error`, when it is a rendezvous Error.
std::optional<Kind> kind_of(std::exception_ptr error);

}  // namespace quenda::tunnel::rendezvous
