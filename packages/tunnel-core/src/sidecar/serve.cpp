/*
 * Runs one sidecar session over a pair of file descriptors: greet, negotiate the protocol, answer
 * requests, then close in a fixed order. A reading thread turns input into outcomes and hands them
 * through a bounded queue to the session loop, which posts each request with a new id to a thread
 * pool. A pool thread has the request dispatched to the runtime and writes the reply itself, so
 * replies can leave in a different order than their requests came. Signals, the parent watch and a
 * shutdown request all end the session through the same stop callback, and closing always happens
 * on the thread that called serve().
 */
#include "sidecar/serve.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "rpc/args.h"
#include "rpc/line_reader.h"
#include "rpc/writer.h"
#include "sidecar/runtime.h"
#include "sidecar/service_error.h"
#include "sidecar/session_end.h"

namespace quenda::tunnel {

namespace {

using namespace std::chrono_literals;

// Outcomes read and not yet taken by the session loop, at most. The loop passes requests straight
// on to the pool, so this bound matters mainly while the handshake is still open.
constexpr std::size_t read_queue_room = 16;
// Requests read and not yet answered, at most: while this many wait or run, nothing more is read,
// so a desktop that keeps sending makes its own writes block instead of this process grow.
constexpr std::size_t backlog_limit = 256;
// With the backlog full, 16 requests run and the other 240 wait.
constexpr int request_threads = 16;
constexpr auto default_drain_limit = 5s;
constexpr auto default_close_limit = 5s;

// The kind says which field counts: request for a decoded request, error for a failure, neither at
// the end of input.
struct Outcome {
  enum class Kind { request, failure, end };
  Kind kind = Kind::end;
  rpc::Request request;
  std::string error;
};

// The hand-over between the reading task and the session loop, the bound on the requests read
// and not yet answered, and the loop's wake-ups.
class SessionQueue {
 public:
  // Takes room for one more outcome before it is read: blocks while the queue is full or the
  // backlog is at its limit; false once the session no longer reads.
  bool reserve() {
    std::unique_lock lock(mutex_);
    // With 256 unanswered the reader sleeps even if the queue is empty, and wakes when answered()
    // brings the count to 255.
    room_.wait(lock, [this] {
      return closed_ || (queue_.size() < read_queue_room && unanswered_ < backlog_limit);
    });
    if (closed_) return false;
    ++unanswered_;
    return true;
  }

  // Hands over an outcome read into reserved room; false once the session no longer reads.
  bool push(Outcome outcome) {
    std::lock_guard lock(mutex_);
    // The session can close between reserve() and push(). The outcome is then dropped and its
    // reserved place stays taken, which is harmless because reading is over.
    if (closed_) return false;
    queue_.push_back(std::move(outcome));
    changed_.notify_all();
    return true;
  }

  // One request read earlier has been answered.
  void answered() {
    // Must be called exactly once for each request taken from the queue. A missed call shrinks the
    // backlog for good; one too many at zero wraps the unsigned count and blocks the reader.
    std::lock_guard lock(mutex_);
    --unanswered_;
    room_.notify_all();
  }

  // Ends the reading side only: outcomes already queued can still be taken by next().
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
  }

  // Ends the taking side only: a reader blocked in reserve() stays there until close().
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

  // The next outcome, or nullopt when the session is stopping or `deadline` passed.
  std::optional<Outcome> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return stopping_ || !queue_.empty(); });
    // Stopping wins over queued outcomes, so what is still in the queue gets no reply.
    if (stopping_ || queue_.empty()) return std::nullopt;
    Outcome outcome = std::move(queue_.front());
    queue_.pop_front();
    // Frees a place in the queue but not in the backlog, since the request is still unanswered.
    room_.notify_all();
    return outcome;
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable room_;
  std::deque<Outcome> queue_;
  std::size_t unanswered_ = 0;  // reserved, queued or running
  bool closed_ = false;
  bool stopping_ = false;
};

rpc::Json failure_frame(std::uint64_t id, const ServiceError& error) {
  return rpc::failure(id, error.code(), error.message(), error.retryable());
}

// Called from several pool threads at once. It holds nothing but references, so what it refers to
// must outlive the pool's work.
class Dispatcher {
 public:
  Dispatcher(Runtime& runtime, Logger& logger, const Cancellation& session)
      : runtime_(runtime), logger_(logger), session_(session) {}

  // The reply to one request, and whether the session should stop after it.
  std::pair<rpc::Json, bool> handle(const rpc::Request& request) {
    try {
      if (request.cmd == "shutdown") {
        // Checked before the stop flag is returned: a shutdown with unexpected arguments gets an
        // error reply and the session goes on.
        expect_none(request.args, "Os argumentos de desligamento são inválidos.");
        return {rpc::success(request.id, rpc::Json::object()), true};
      }
      if (request.cmd == "logs.tail")
        return {rpc::success(request.id, logs_tail(request.args)), false};
      return {rpc::success(request.id, handle_service(request)), false};
    } catch (const std::exception& error) {
      return {error_response(request.id, error), false};
    }
  }

 private:
  static void expect_none(const rpc::Json& args, const char* message) {
    try {
      rpc::expect_no_fields(args);
    } catch (const rpc::ArgsError&) {
      throw invalid(message);
    }
  }

  rpc::Json logs_tail(const rpc::Json& args) {
    long long count = 0;
    try {
      // Without "lines" the logger is asked for 0 entries, and what that means is left to it.
      count = rpc::Fields(args, {"lines"}).integer("lines").value_or(0);
    } catch (const rpc::ArgsError&) {
      throw invalid("Os argumentos de logs são inválidos.");
    }
    rpc::Json lines = rpc::Json::array();
    for (const auto& entry : logger_.tail(count)) lines.push_back(entry_json(entry));
    return {{"lines", std::move(lines)}};
  }

  // Only commands given the session can notice that it was cancelled; the others run to their end.
  rpc::Json handle_service(const rpc::Request& request) {
    const auto& cmd = request.cmd;
    const auto& args = request.args;
    if (cmd == "net.start") return runtime_.net_start(session_, args);
    if (cmd == "net.stop") return runtime_.net_stop(args);
    if (cmd == "net.status") return runtime_.net_status(args);
    if (cmd == "net.refresh") return runtime_.net_refresh(session_, args);
    if (cmd == "tor.status") return runtime_.tor_status(args);
    if (cmd == "diagnostics.run") return runtime_.diagnostics_run(session_, args);
    if (cmd == "pair.begin") return runtime_.pair_begin(session_, args);
    if (cmd == "pair.cancel") return runtime_.pair_cancel(args);
    if (cmd == "pair.approve") return runtime_.pair_decision(args, true);
    if (cmd == "pair.deny") return runtime_.pair_decision(args, false);
    if (cmd == "devices.list") return runtime_.devices_list(args);
    if (cmd == "devices.rename") return runtime_.devices_rename(args);
    if (cmd == "devices.revoke") return runtime_.devices_revoke(args);
    if (cmd == "devices.rotateToken") return runtime_.devices_rotate_token(args);
    throw ServiceError("command_unknown", "O comando solicitado não existe neste sidecar.", false);
  }

  // The cause of a service error, and the text of any other exception, go to the log only. The
  // desktop sees the code, the message and the retry flag, or the fixed internal message.
  rpc::Json error_response(std::uint64_t id, const std::exception& error) {
    if (const auto* service = dynamic_cast<const ServiceError*>(&error)) {
      if (!service->cause().empty()) {
        logger_.warn("sidecar command failed",
                     {{"code", service->code()}, {"error", service->cause()}});
      }
      return failure_frame(id, *service);
    }
    logger_.error("sidecar command failed", {{"error", error.what()}});
    return rpc::failure(id, "internal", internal_message, false);
  }

  Runtime& runtime_;
  Logger& logger_;
  const Cancellation& session_;
};

// Checks once before the first wait, so a parent that is already gone is noticed at once, then
// again after each interval until the session is cancelled.
void watch_parent(const Cancellation& session, pid_t parent,
                  const std::function<bool(pid_t)>& alive, std::chrono::milliseconds every,
                  const std::function<void()>& stop) {
  if (!alive(parent)) return stop();
  while (!session.wait_for(every)) {
    if (!alive(parent)) return stop();
  }
}

}  // namespace

int serve(Cancellation& signals, ServeOptions options) {
  if (options.input < 0 || options.output < 0 || options.logger == nullptr) return 2;
  auto hello_timeout =
      options.hello_timeout.count() > 0 ? options.hello_timeout : std::chrono::milliseconds(5s);
  auto parent_check =
      options.parent_check.count() > 0 ? options.parent_check : std::chrono::milliseconds(2s);
  auto drain_limit = options.drain_limit.count() > 0
                         ? options.drain_limit
                         : std::chrono::milliseconds(default_drain_limit);
  auto close_limit = options.close_limit.count() > 0
                         ? options.close_limit
                         : std::chrono::milliseconds(default_close_limit);
  EndWatch::Exit exit_process = options.exit_process;
  if (!exit_process) exit_process = [](int code) { ::_exit(code); };
  Logger& logger = *options.logger;

  RunningRequests running;
  EndWatch end(logger, running, std::move(exit_process), drain_limit, close_limit);
  Cancellation session;
  SessionQueue queue;
  // Can run on other threads and more than once. It only marks the end and wakes the waiters; the
  // closing steps are left to the end of serve().
  auto stop = [&] {
    end.begin(0);
    session.cancel();
    queue.stop();
  };
  // Declared after everything the callback refers to, so it is forgotten before any of that is
  // destroyed.
  struct Registration {
    Cancellation& signals;
    std::size_t token;
    ~Registration() { signals.forget(token); }
  } registration{signals, signals.on_cancel(stop)};

  rpc::LineReader reader(options.input);
  std::thread reading([&] {
    for (;;) {
      if (!queue.reserve()) return;
      rpc::ReadOutcome read = reader.next();
      Outcome outcome;
      if (read.kind == rpc::ReadOutcome::Kind::end) {
        outcome.kind = Outcome::Kind::end;
      } else if (read.kind == rpc::ReadOutcome::Kind::failure) {
        outcome.kind = Outcome::Kind::failure;
        outcome.error = std::move(read.text);
      } else {
        try {
          outcome.request = rpc::decode_request(read.text);
          outcome.kind = Outcome::Kind::request;
        } catch (const rpc::FrameError& error) {
          outcome.kind = Outcome::Kind::failure;
          outcome.error = error.what();
        }
      }
      // Noted before the outcome is moved away. The first end or failure also ends the reading, so
      // one undecodable line finishes the session.
      bool request = outcome.kind == Outcome::Kind::request;
      if (!queue.push(std::move(outcome)) || !request) return;
    }
  });
  // Runs on every way out: the reading task ends even when it is blocked on the input.
  struct ReadingStop {
    rpc::LineReader& reader;
    SessionQueue& queue;
    std::thread& thread;
    Cancellation& session;
    ~ReadingStop() {
      // The thread may be blocked in the reader or in reserve(), so both are released before the
      // join, which could otherwise wait forever.
      reader.stop();
      queue.close();
      thread.join();
      session.cancel();
    }
  } reading_stop{reader, queue, reading, session};

  rpc::Writer writer(options.output, stop);
  rpc::Json hello_data;
  hello_data["netlibVersion"] = netlib_version;
  hello_data["pid"] = ::getpid();
  hello_data["protocol"] = 1;
  hello_data["version"] = program_version;
  if (!writer.write(rpc::event("hello", std::move(hello_data), std::chrono::system_clock::now()))) {
    return 2;
  }

  auto first = queue.next(std::chrono::steady_clock::now() + hello_timeout);
  // No outcome means either a stop, which is a normal exit with 0, or a hello that did not come in
  // time, which gives 2.
  if (!first) return queue.stopping() ? 0 : 2;
  if (first->kind != Outcome::Kind::request) return 2;
  queue.answered();
  const rpc::Request& hello = first->request;
  if (hello.cmd != "hello") {
    writer.write(rpc::failure(hello.id, "hello_required",
                              "A primeira solicitação precisa negociar o protocolo.", false));
    return 2;
  }
  std::optional<std::int64_t> protocol;
  try {
    protocol = rpc::Fields(hello.args, {"protocol"}).integer("protocol");
  } catch (const rpc::ArgsError&) {
    protocol.reset();
  }
  if (protocol != 1) {
    writer.write(rpc::failure(hello.id, "protocol_unsupported",
                              "A versão do protocolo stdio não é compatível.", false));
    return 2;
  }
  rpc::Json welcome;
  welcome["capabilities"] = {"direct", "tor", "pairing", "devices"};
  welcome["protocol"] = 1;
  if (!writer.write(rpc::success(hello.id, std::move(welcome)))) return 2;

  // Built only once the handshake has succeeded, and declared after the writer so that it is
  // destroyed before it.
  Runtime runtime(writer, {options.paths, &logger, options.tor_executable, options.network});
  Dispatcher dispatcher(runtime, logger, session);
  std::thread parent_watch;
  if (options.parent_pid > 0 && options.process_alive) {
    parent_watch = std::thread([&] {
      watch_parent(session, options.parent_pid, options.process_alive, parent_check, stop);
    });
  }
  boost::asio::thread_pool requests(request_threads);
  std::set<std::uint64_t> seen{hello.id};

  int code = 0;
  for (;;) {
    auto outcome = queue.next(std::chrono::steady_clock::time_point::max());
    // The end of input is a normal finish: the code stays 0 and requests already posted still get
    // time to complete.
    if (!outcome || outcome->kind == Outcome::Kind::end) break;
    if (outcome->kind == Outcome::Kind::failure) {
      code = 2;
      end.begin(code);
      logger.error("rpc input failed", {{"error", outcome->error}});
      break;
    }
    rpc::Request request = std::move(outcome->request);
    // Ids are remembered for the whole session, the hello's included, so an id cannot be reused
    // even after its reply.
    if (!seen.insert(request.id).second) {
      writer.write(rpc::failure(request.id, "request_duplicate",
                                "O identificador desta solicitação já foi usado.", false));
      queue.answered();
      continue;
    }
    // Counted before posting, so the wait for idle below also covers requests that no thread has
    // picked up yet.
    running.add(request.id, request.cmd);
    boost::asio::post(requests, [&, request = std::move(request)] {
      auto [reply, stop_after] = dispatcher.handle(request);
      // The reply is written before stop() and before the request counts as done, so the closing
      // steps cannot overtake the answer to a shutdown.
      writer.write(reply);
      if (stop_after) stop();
      running.done(request.id);
      queue.answered();
    });
  }
  end.begin(code);
  bool drained = running.wait_idle_until(end.drain_deadline());
  // Cancelled only after the drain wait, so that at the end of input running commands may finish
  // undisturbed. The parent watch sleeps on this session, so its join must come after.
  session.cancel();
  if (parent_watch.joinable()) parent_watch.join();
  end.closing();
  runtime.close();
  // Requests still running hold the pool, the dispatcher and the runtime: the session cannot
  // return under them.
  if (!drained && !running.wait_idle_until(std::chrono::steady_clock::now())) end.give_up();
  // Still needed when idle, because a task calls answered() on the queue after it has been counted
  // as done.
  requests.join();
  end.finished();
  return code;
}

}  // namespace quenda::tunnel
