/*
 * Learns from STUN servers which address they see for a socket and returns the answers as
 * candidates. query() starts one query_server() task per server, which resolves the name and runs
 * transact() for each chosen address. handle(), fed with the socket's datagrams, looks up the
 * transaction in waiting and wakes the transact() that registered it. One mutex guards waiting,
 * runs, closed and the results and counters of each Run. close() signals the running queries to
 * stop and returns once the last server task has ended.
 */
#include "transport/candidates/stun.h"

#include <gnutls/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "async/signal.h"
#include "pairing/code.h"

namespace quenda::tunnel::candidates {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto default_timeout = 2s;
constexpr auto first_resend = 500ms;

// JSON quoting escapes quotes and control characters, so a server text with a newline stays on one
// line of the message.
std::string quote_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The host comes without its brackets; the port is still unchecked text.
struct ServerParts {
  std::string host;
  std::string port;
};

// "host:port" or "[host]:port"; the reason as text when it is neither.
std::optional<ServerParts> split_server(std::string_view text, std::string& why) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) {
      why = "missing ']' in address";
      return std::nullopt;
    }
    if (close + 1 == text.size()) {
      why = "missing port in address";
      return std::nullopt;
    }
    if (text[close + 1] != ':') {
      why = "unexpected text after ']' in address";
      return std::nullopt;
    }
    // For "[a:b]:9" the ']' is at 4, so the host is the 3 characters from 1, "a:b", and the port
    // starts at 6, "9".
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    // The search stopped at the first ']', so "[[a]:9" arrives here with the host "[a" and is
    // refused.
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]") != std::string_view::npos) {
      why = "unexpected bracket in address";
      return std::nullopt;
    }
    return ServerParts{std::string(host), std::string(port)};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  // The first and last colon differ, so there are several: an IPv6 address has to be written in
  // brackets.
  if (text.find(':') != colon) {
    why = "too many colons in address";
    return std::nullopt;
  }
  if (text.find_first_of("[]") != std::string_view::npos) {
    why = "unexpected bracket in address";
    return std::nullopt;
  }
  // Either half may be empty here, as in ":9" or "host:"; the callers' later checks deal with
  // that.
  return ServerParts{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// A decimal port of 1 to 65535, with an optional leading sign.
std::optional<std::uint16_t> server_port(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts none for an unsigned type. "+80"
  // gives 80, "++80" fails, and "-80" is parsed but refused below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "80x" leaves end short of the text, and a number beyond 64 bits sets error; both are refused.
  // The wide type lets the range check see 65536 instead of a wrapped 0.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Uses the same split_server() and server_port() as query_server(), so a server accepted here is
// not skipped there.
void check_stun_server(const std::string& server) {
  std::string why;
  auto parts = split_server(server, why);
  if (!parts) throw std::invalid_argument("STUN server " + quote_text(server) + ": " + why);
  if (parts->host.empty() || !server_port(parts->port)) {
    throw std::invalid_argument("STUN server " + quote_text(server) + " must be host:port");
  }
}

namespace {

// One transaction waiting for its answer. handle() fills reply before it sets answered, so the
// woken transact() finds the reply in place.
struct Waiter {
  transport::Address remote;
  std::optional<transport::Address> reply;  // set once, under the client's lock
  std::shared_ptr<async::Signal> answered;
};

// One query in flight: its budget, its stop signal and what its servers found.
struct Run {
  explicit Run(asio::any_io_executor executor, std::size_t servers)
      : stop(executor), finished(executor), results(servers), left(servers) {}
  // Set once by query(), so resolving and sending draw on the same budget.
  std::chrono::steady_clock::time_point deadline;
  async::Signal stop;      // the query was cancelled or the client closed
  async::Signal finished;  // every server's task has ended
  // One slot per server, so tasks that end in any order still give their candidates in the
  // configured order.
  std::vector<std::vector<Candidate>> results;
  std::size_t left;  // servers still running, under the client's lock
};

}  // namespace

// The state is separate from StunClient so that it can outlive it: query() and close() copy the
// shared pointer, and the completion handler of each server task holds one.
struct StunClient::Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor executor, transport::Socket& socket, std::vector<std::string> servers,
       StunOptions options)
      : executor(executor),
        socket(socket),
        servers(std::move(servers)),
        timeout(options.timeout.count() > 0 ? options.timeout
                                             : std::chrono::nanoseconds(default_timeout)),
        ipv6(options.ipv6),
        log(std::move(options.log)),
        idle(executor) {}

  void logf(const std::string& line) {
    if (log) log(line);
  }

  asio::awaitable<std::vector<ip::address>> resolve(std::shared_ptr<Run> run,
                                                    const std::string& host);
  asio::awaitable<std::optional<transport::Address>> transact(std::shared_ptr<Run> run,
                                                              const std::string& server,
                                                              transport::Address target);
  asio::awaitable<void> query_server(std::shared_ptr<Run> run, std::size_t index);
  void server_done(const std::shared_ptr<Run>& run);

  asio::any_io_executor executor;
  // Held by reference, so the socket has to stay alive until the server tasks have ended; close()
  // waits for that.
  transport::Socket& socket;
  const std::vector<std::string> servers;
  const std::chrono::nanoseconds timeout;
  const bool ipv6;
  const LogFunction log;

  std::mutex mutex;
  std::map<TransactionId, std::shared_ptr<Waiter>> waiting;
  std::set<std::shared_ptr<Run>> runs;  // queries with servers still running
  bool closed = false;
  async::Signal idle;  // set once closed with no query running
};

namespace {

// Waits for `answered` or `stop` or `until`: 0, 1 or 2 for which came first.
asio::awaitable<std::size_t> wait_first(async::Signal& answered, async::Signal& stop,
                                        std::chrono::steady_clock::time_point until) {
  // The time is absolute, so one already past ends the wait at once. The || operator cancels the
  // two losing waits and lets them finish before it returns, so nothing uses this timer
  // afterwards.
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto first = co_await (answered.async_wait(asio::use_awaitable) ||
                         stop.async_wait(asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  co_return first.index();
}

}  // namespace

asio::awaitable<std::vector<ip::address>> StunClient::Core::resolve(std::shared_ptr<Run> run,
                                                                    const std::string& host) {
  boost::system::error_code numeric_error;
  auto numeric = ip::make_address(host, numeric_error);
  // A numeric host needs no lookup and so spends none of the budget.
  if (!numeric_error) co_return std::vector<ip::address>{numeric};
  // The system resolver cannot be interrupted: it runs on a task of its own, and a query whose
  // budget ends first no longer waits for it.
  struct Resolved {
    explicit Resolved(asio::any_io_executor executor) : done(executor) {}
    async::Signal done;
    std::vector<ip::address> addresses;
    std::string error;
  };
  // Shared with the task, which captures copies and not the Core: a lookup that ends after
  // resolve() has given up still writes to live memory.
  auto resolved = std::make_shared<Resolved>(executor);
  asio::co_spawn(
      executor,
      [resolved, host, executor = executor]() -> asio::awaitable<void> {
        ip::udp::resolver resolver(executor);
        try {
          auto results = co_await resolver.async_resolve(host, "", asio::use_awaitable);
          for (const auto& entry : results) resolved->addresses.push_back(entry.endpoint().address());
        } catch (const std::exception& error) {
          // Caught here so that done is set after a failure as well; otherwise resolve() would sit
          // out the rest of the budget.
          resolved->error = error.what();
        }
        resolved->done.set();
      },
      asio::detached);
  auto first = co_await wait_first(resolved->done, run->stop, run->deadline);
  if (first != 0) throw std::runtime_error(first == 1 ? "cancelled" : "deadline passed");
  if (!resolved->error.empty()) throw std::runtime_error(resolved->error);
  co_return resolved->addresses;
}

// Runs one transaction with one target. Running out of time, being stopped or lacking random bytes
// is logged and gives an empty result instead of an exception, so the other targets carry on.
asio::awaitable<std::optional<transport::Address>> StunClient::Core::transact(
    std::shared_ptr<Run> run, const std::string& server, transport::Address target) {
  auto waiter = std::make_shared<Waiter>();
  waiter->remote = target;
  waiter->answered = std::make_shared<async::Signal>(executor);
  TransactionId id{};
  if (::gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size()) != 0) {
    logf("candidates: STUN " + server + " (" + target.text() + "): random source failed");
    co_return std::nullopt;
  }
  {
    std::lock_guard lock(mutex);
    // Checked under the lock that close() takes to set it, so no transaction is registered after
    // closing.
    if (closed) co_return std::nullopt;
    // Registered before the first send, so even the fastest answer finds its waiter.
    waiting[id] = waiter;
  }
  struct Leave {
    Core& core;
    TransactionId id;
    // Covers every way out, exceptions included. If handle() has already removed the entry, the
    // erase does nothing.
    ~Leave() {
      std::lock_guard lock(core.mutex);
      core.waiting.erase(id);
    }
  } leave{*this, id};

  // Each resend carries the same identifier, so an answer to any of the sends completes the
  // transaction.
  auto request = binding_request(id);
  std::string last_send_failure;
  // Sends at the planned times from the first one, 0.5 s, then 1 s, 2 s ... apart; a send whose
  // time came before the end of the budget goes out even when the task woke late.
  auto planned = std::chrono::steady_clock::now();
  auto gap = std::chrono::steady_clock::duration(first_resend);
  for (;;) {
    try {
      socket.write_to(request, target);
    } catch (const std::exception& error) {
      // A failed send does not end the transaction, as a later one may succeed; the text is kept
      // for the final log line.
      last_send_failure = error.what();
    }
    // Counted from the planned time and not from now, so late wake-ups do not add up. With a 2 s
    // budget the sends go out at about 0, 0.5 and 1.5 s; the next would be at 3.5 s, so the last
    // wait ends at the deadline.
    planned += gap;
    gap *= 2;
    auto first = co_await wait_first(*waiter->answered, run->stop, std::min(planned, run->deadline));
    if (first == 0) {
      // The inner scope releases this lock before the destructor of leave takes the same mutex;
      // holding it longer would deadlock.
      std::lock_guard lock(mutex);
      co_return waiter->reply;
    }
    // When the next send would fall at or after the deadline, the wait that just ended was the one
    // for the deadline itself.
    if (first == 1 || planned >= run->deadline) {
      std::string why = first == 1 ? "cancelled" : "deadline passed";
      if (!last_send_failure.empty()) why += "; last send failed: " + last_send_failure;
      logf("candidates: STUN " + server + " (" + target.text() + "): " + why);
      co_return std::nullopt;
    }
  }
}

// Handles one server from name to candidates and writes only its own slot of results. An early
// return leaves that slot empty, which query() merges as no candidates.
asio::awaitable<void> StunClient::Core::query_server(std::shared_ptr<Run> run, std::size_t index) {
  const std::string& server = servers[index];
  std::string why;
  auto parts = split_server(server, why);
  auto port = parts ? server_port(parts->port) : std::nullopt;
  if (!parts || !port) co_return;  // refused when the client was made
  std::vector<ip::address> addresses;
  try {
    addresses = co_await resolve(run, parts->host);
  } catch (const std::exception& error) {
    logf("candidates: resolve STUN server " + server + ": " + error.what());
    co_return;
  }
  std::vector<transport::Address> targets;
  bool have_v4 = false;
  bool have_v6 = false;
  for (const auto& found : addresses) {
    // Brought into the form handle() gives the sender before it compares the two; without it a
    // genuine answer could look like one from another address.
    auto address = transport::unmapped({found, *port});
    // Taking the first address of each family gives at most two targets, which is why the code
    // below handles only one or two.
    if (address.ip.is_v4() && !have_v4) {
      have_v4 = true;
      targets.push_back(address);
    } else if (address.ip.is_v6() && ipv6 && !have_v6) {
      have_v6 = true;
      targets.push_back(address);
    }
  }
  std::vector<std::optional<transport::Address>> answers;
  if (targets.size() == 1) {
    answers.push_back(co_await transact(run, server, targets[0]));
  } else if (targets.size() == 2) {
    // Both transactions run at the same time, so a silent address of one family does not use up
    // the other's budget.
    auto [first, second] = co_await (transact(run, server, targets[0]) &&
                                     transact(run, server, targets[1]));
    answers = {first, second};
  }
  std::vector<Candidate> found;
  for (const auto& answer : answers) {
    if (!answer) continue;
    auto address = transport::unmapped(*answer);
    std::string text = address.text();
    if (!pairing::valid_candidate("mapped", text)) continue;
    found.push_back({"stun", text, server});
  }
  std::lock_guard lock(mutex);
  run->results[index] = std::move(found);
}

// Called from the completion handler once per server, whether its task returned or threw, so left
// reaches zero exactly once per run.
void StunClient::Core::server_done(const std::shared_ptr<Run>& run) {
  bool finished = false;
  bool idle_now = false;
  {
    std::lock_guard lock(mutex);
    if (--run->left == 0) {
      finished = true;
      runs.erase(run);
      // Only the last run to end after close() reports idle; while the client is open, having no
      // runs is an ordinary state.
      idle_now = closed && runs.empty();
    }
  }
  // Set after the lock is released, since the woken query() takes the same mutex.
  if (finished) run->finished.set();
  if (idle_now) idle.set();
}

StunClient::StunClient(asio::any_io_executor executor, transport::Socket& socket,
                       std::vector<std::string> servers, StunOptions options)
    : core_(std::make_shared<Core>(std::move(executor), socket, std::move(servers),
                                   std::move(options))) {}

StunClient::~StunClient() = default;

void StunClient::handle(std::span<const std::uint8_t> datagram, const transport::Address& from) {
  auto answer = parse_binding_answer(datagram);
  if (!answer) return;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(core_->mutex);
    auto found = core_->waiting.find(answer->id);
    if (found == core_->waiting.end()) return;  // late, or meant for someone else
    // Only the asked address answers; another one may not end the wait for the real answer.
    if (transport::unmapped(from) != found->second->remote) return;
    waiter = found->second;
    // Removed at once, so a second answer, which a resend can cause, finds no entry and cannot
    // replace the reply.
    core_->waiting.erase(found);
    waiter->reply = answer->mapped;
  }
  waiter->answered->set();
}

asio::awaitable<std::vector<Candidate>> StunClient::query() {
  // The copy lives in the coroutine frame and keeps the Core alive if the StunClient is destroyed
  // during the wait.
  auto core = core_;
  // With no servers, server_done() would never be called and the wait for finished would never
  // end.
  if (core->servers.empty()) co_return std::vector<Candidate>{};
  auto run = std::make_shared<Run>(core->executor, core->servers.size());
  run->deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(core->timeout);
  {
    std::lock_guard lock(core->mutex);
    // The check and the insert share one lock, so close() either finds this run in runs or makes
    // the query return empty.
    if (core->closed) co_return std::vector<Candidate>{};
    core->runs.insert(run);
  }
  for (std::size_t index = 0; index < core->servers.size(); ++index) {
    // The tasks are independent of the awaiting coroutine, so cancelling query() does not reach
    // them and stop has to be set. The handler discards a task's exception but still counts the
    // server as done.
    asio::co_spawn(core->executor, core->query_server(run, index),
                   [core, run](std::exception_ptr) { core->server_done(run); });
  }
  try {
    co_await run->finished.async_wait(asio::use_awaitable);
  } catch (...) {
    run->stop.set();  // the servers' tasks end at their next wait
    throw;
  }
  std::vector<Candidate> all;
  std::lock_guard lock(core->mutex);
  // By now every task has ended, so no slot is still being written.
  for (auto& list : run->results) all.insert(all.end(), list.begin(), list.end());
  co_return all;
}

asio::awaitable<void> StunClient::close() {
  auto core = core_;
  std::vector<std::shared_ptr<Run>> running;
  {
    std::lock_guard lock(core->mutex);
    core->closed = true;
    running.assign(core->runs.begin(), core->runs.end());
    // With no run left there is no server_done() to come, so idle has to be set here.
    if (running.empty()) core->idle.set();
  }
  for (auto& run : running) run->stop.set();
  co_await core->idle.async_wait(asio::use_awaitable);
}

}  // namespace quenda::tunnel::candidates
