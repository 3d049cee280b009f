/*
 * Keeps one tunnel child process running and exchanges request lines with it over pipes. A call
 * takes start_lock_, starts and handshakes a child when none is ready, then writes its request and
 * waits on a slot in pending_ until the reader thread delivers the reply with the same id. The
 * generation number in connection_ lets a late reader or a failed start tell its own child from a
 * newer one. When a ready child's output ends, a restart loop runs until a child is ready, it
 * gives up or stop() sets stopping_.
 */
#include "tunnel/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/guarded.h"
#include "lib/log.h"
#include "lib/process.h"
#include "lib/utf8.h"
#include "tunnel/frames.h"

namespace quenda::tunnel {

using Json = host::Json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A started child: kill, wait and reap happen under its mutex, and once it is reaped no signal
// reaches its old process id or group.
struct TunnelSupervisor::ChildHandle {
  explicit ChildHandle(Process started) : process(std::move(started)) {}
  std::mutex mutex;
  Process process;
};

// The child's standard input: one request line is written whole under the mutex.
struct TunnelSupervisor::StdinWriter {
  explicit StdinWriter(Fd input) : fd(std::move(input)) {}
  std::mutex mutex;
  Fd fd;  // closed once a line was cut short, so no later line lands inside it
};

namespace {

// Applies twice in one start, to the hello event and then to the reply to the hello request, so a
// handshake can hold start_lock_ for about 10 s.
constexpr std::chrono::seconds kHelloWait{5};
constexpr std::chrono::seconds kShutdownWait{3};
constexpr std::chrono::seconds kExitGrace{5};
constexpr std::chrono::milliseconds kExitPoll{50};
constexpr int kRestartAttempts = 10;

RpcProblem stopping_problem() { return {"tunnel_stopping", "O núcleo do túnel está encerrando.", true}; }

RpcProblem disconnected_on_write(int error) {
  return {"tunnel_disconnected", "O sidecar fechou a entrada stdio: " + std::string(std::strerror(error)), true};
}

RpcProblem timeout_problem() {
  return {"tunnel_timeout", "O núcleo do túnel não respondeu dentro do prazo.", true};
}

// Expects an object. A parsed 1 is stored as unsigned, while 1.0, -1 and "1" have other JSON types
// and are refused.
bool is_unsigned_one(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == 1;
}

bool is_member_of_type(const Json& object, std::string_view name, Json::value_t type) {
  const auto found = object.find(name);
  return found != object.end() && found->type() == type;
}

// The hello event's data as the handshake accepts it.
bool acceptable_hello(const Json& data) {
  return data.is_object() && is_unsigned_one(data, "protocol") &&
         is_member_of_type(data, "version", Json::value_t::string) &&
         is_member_of_type(data, "netlibVersion", Json::value_t::string) &&
         is_member_of_type(data, "pid", Json::value_t::number_unsigned);
}

void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Writes all of `line` to the non-blocking `fd` by `deadline`; the errno of what failed, or
// ETIMEDOUT.
int write_whole(int fd, std::string_view line, SteadyClock::time_point deadline) {
  // A pipe may take only part of the line; the rest follows from there. An expired deadline still
  // gets one write attempt.
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written > 0) {
      line.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return ETIMEDOUT;
    pollfd waiting{fd, POLLOUT, 0};
    // The cap keeps the count within poll's int argument; a longer wait goes round again, since
    // the deadline is checked anew each time.
    if (::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000))) < 0 &&
        errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

// Attempts 0 to 4 wait 1, 2, 4, 8 and 16 seconds; from attempt 5 on, 1 << 5 gives 32, which is cut
// to 30. Capping the exponent keeps the shift in range.
std::chrono::milliseconds SupervisorSetup::default_restart_delay(int attempt) {
  return std::chrono::seconds(std::min(1 << std::min(attempt, 5), 30));
}

TunnelSupervisor::TunnelSupervisor(SupervisorSetup setup) : setup_(std::move(setup)) {}

// A child still connected here is killed with its group and reaped when its last handle goes.
TunnelSupervisor::~TunnelSupervisor() = default;

std::optional<int> TunnelSupervisor::child_pid() const {
  std::lock_guard lock(connection_mutex_);
  if (!connection_) return std::nullopt;
  return connection_->pid;
}

// Returns a copy whose shared pointers keep the child handle and its input alive after connection_
// is reset, so callers can use it without holding connection_mutex_.
std::optional<TunnelSupervisor::Connection> TunnelSupervisor::current_connection() const {
  std::lock_guard lock(connection_mutex_);
  return connection_;
}

std::optional<TunnelSupervisor::Connection> TunnelSupervisor::ready_connection() const {
  std::lock_guard lock(connection_mutex_);
  if (connection_ && connection_->ready->load()) return connection_;
  return std::nullopt;
}

void TunnelSupervisor::send_keep_awake(bridge::KeepAwakeNotice notice) const {
  bridge::send_keep_awake_notice(setup_.keep_awake, std::move(notice));
}

// Refuses a start once kMaxStarts of them lie within kStartWindow. The history is oldest first, so
// expired entries are dropped from the front until one still counts. A refused start is not
// recorded and so does not lengthen the wait.
std::optional<RpcProblem> TunnelSupervisor::check_start_limit() {
  std::lock_guard lock(start_history_mutex_);
  const auto now = setup_.clock();
  while (!start_history_.empty()) {
    const auto age = now - start_history_.front();
    if (std::chrono::floor<std::chrono::seconds>(age) < kStartWindow) {
      if (start_history_.size() < static_cast<std::size_t>(kMaxStarts)) break;
      const auto wait = std::chrono::floor<std::chrono::seconds>(kStartWindow - age).count();
      return RpcProblem{"tunnel_restart_limit",
                        "O núcleo do túnel falhou " + std::to_string(kMaxStarts) + " vezes em " +
                            std::to_string(kStartWindow.count() / 60) + " min. Nova tentativa em " +
                            std::to_string(std::max<std::int64_t>(wait, 1)) + " s.",
                        true};
    }
    start_history_.pop_front();
  }
  // Recorded before anything is tried, so starts that fail later count too.
  start_history_.push_back(now);
  return std::nullopt;
}

// Starts a child and returns after its handshake; none means it is ready. Callers hold start_lock_
// and have found no ready connection, because connection_ is overwritten here.
std::optional<RpcProblem> TunnelSupervisor::ensure_sidecar() {
  if (stopping_.load()) return stopping_problem();
  if (auto refused = check_start_limit()) return refused;

  std::error_code failure;
  std::filesystem::create_directories(setup_.state_dir, failure);
  if (failure) {
    return RpcProblem{"tunnel_state", "Não foi possível preparar o estado do túnel: " + failure.message(), false};
  }
  emit_tunnel_state(setup_.emit, "starting");

  const std::string configured = setup_.tunnel_bin.string();
  std::string detail;
  std::filesystem::path program;
  if (!configured.starts_with('/')) {
    detail = "o caminho do sidecar precisa ser absoluto";
  } else {
    program = std::filesystem::canonical(setup_.tunnel_bin, failure);
    if (failure) {
      detail = "sidecar do túnel não encontrado: " + failure.message();
    } else if (!std::filesystem::is_regular_file(program, failure)) {
      detail = "o sidecar do túnel não é um arquivo";
    }
  }
  if (!detail.empty()) {
    log_line("[tunnel] sidecar não encontrado em " + configured + ": " + detail);
    return RpcProblem{"tunnel_start", detail, true};
  }

  // The proxy secret is not on this command line nor in its environment: it travels only inside
  // net.start on the pipe.
  ProcessSpec spec;
  spec.command.program = program.string();
  spec.command.args = {"serve-stdio", "--state-dir", setup_.state_dir.string(), "--parent-pid",
                       std::to_string(setup_.desktop_pid)};
  if (!setup_.tor_bin.empty()) {
    spec.command.args.push_back("--tor-bin");
    spec.command.args.push_back(setup_.tor_bin.string());
  }
  child_env(spec.command);
  spec.input = ChildStream::Pipe;
  spec.output = ChildStream::Pipe;
  spec.errors = ChildStream::Null;
  auto started = Process::start(std::move(spec));
  if (auto* why = std::get_if<std::string>(&started)) {
    return RpcProblem{"tunnel_start", "Não foi possível iniciar o núcleo do túnel: " + *why, true};
  }
  Process process = std::move(std::get<Process>(started));
  Fd input = std::move(process.input());
  Fd output = std::move(process.output());
  if (!input) return RpcProblem{"tunnel_start", "O sidecar não abriu a entrada stdio.", true};
  if (!output) return RpcProblem{"tunnel_start", "O sidecar não abriu a saída stdio.", true};
  // LineReader takes EAGAIN for the end of the output, so a non-blocking pipe would end the child
  // at its first pause. The input is left alone, since write_whole works on a non-blocking one.
  make_blocking(output.get());

  Connection connection;
  connection.ready = std::make_shared<std::atomic<bool>>(false);
  connection.stdin = std::make_shared<StdinWriter>(std::move(input));
  connection.pid = process.pid();
  connection.child = std::make_shared<ChildHandle>(std::move(process));
  connection.generation = next_generation_.fetch_add(1);
  {
    // Published before the reader runs: a child that ends at once must be found here under its
    // generation, or output_ended would ignore it.
    std::lock_guard lock(connection_mutex_);
    connection_ = connection;
  }

  auto [hello_sender, hello_receiver] = HelloSlot::make();
  // std::function wants a copyable body: the reader's own parts travel behind one pointer.
  struct ReaderParts {
    HelloSlot::Sender hello;
    Fd output;
  };
  auto parts = std::make_shared<ReaderParts>(ReaderParts{std::move(hello_sender), std::move(output)});
  try {
    spawn_guarded_thread("", [weak = weak_from_this(), parts, child = connection.child,
                              generation = connection.generation] {
      read_output(weak, std::move(parts->hello), child, generation, std::move(parts->output));
    });
  } catch (const std::system_error& refused) {
    parts.reset();
    discard_connection(connection);
    return RpcProblem{"tunnel_start", "Não foi possível iniciar o núcleo do túnel: " + std::string(refused.what()), true};
  }
  // Leaves the parts to the reader, so the hello slot closes when it finishes and the wait in
  // handshake ends early.
  parts.reset();
  return handshake(connection, hello_receiver);
}

// Works in two steps: the child announces itself with a hello event, then must answer a hello
// request. ready stays false meanwhile, so call() does not use the child yet, and if it dies here
// the reader schedules no restart.
std::optional<RpcProblem> TunnelSupervisor::handshake(const Connection& connection, HelloSlot::Receiver& hello) {
  const std::optional<Json> data = hello.wait_until(SteadyClock::now() + kHelloWait);
  if (!data || !acceptable_hello(*data)) {
    discard_connection(connection);
    return RpcProblem{"tunnel_handshake", "O sidecar não negociou o protocolo esperado.", true};
  }
  Outcome reply = request(connection, "hello", Json{{"protocol", 1}}, kHelloWait);
  if (auto* problem = std::get_if<RpcProblem>(&reply)) {
    discard_connection(connection);
    return std::move(*problem);
  }
  const Json& result = std::get<Json>(reply);
  if (!result.is_object() || !is_unsigned_one(result, "protocol")) {
    discard_connection(connection);
    return RpcProblem{"tunnel_handshake", "O sidecar confirmou uma versão incompatível.", false};
  }
  connection.ready->exchange(true);
  emit_tunnel_state(setup_.emit, "running");
  return std::nullopt;
}

// Sends one request and blocks until its reply, a failure or the timeout. It ignores ready,
// because handshake needs it before that is set.
Outcome TunnelSupervisor::request(const Connection& connection, std::string_view method, const Json& args,
                                  std::chrono::milliseconds timeout) {
  const std::uint64_t id = next_request_id_.fetch_add(1);
  auto encoded = encode_request(id, method, args);
  if (auto* refused = std::get_if<RpcProblem>(&encoded)) return std::move(*refused);
  const std::string& line = std::get<std::string>(encoded);

  auto [sender, receiver] = ReplySlot::make();
  {
    // Registered before the write, since the reply can arrive before this thread gets to wait, and
    // the reader drops replies without an entry.
    std::lock_guard lock(pending_mutex_);
    pending_[id] = std::move(sender);
  }
  const auto forget = [&] {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
  };
  // One deadline covers the write and the wait: if writing takes 2 s of a 5 s timeout, 3 s remain
  // for the reply.
  const auto deadline = SteadyClock::now() + timeout;
  {
    StdinWriter& writer = *connection.stdin;
    std::lock_guard lock(writer.mutex);
    // An input closed by an earlier timeout counts as EPIPE, so later requests fail at once as
    // disconnected.
    const int error = writer.fd ? write_whole(writer.fd.get(), line, deadline) : EPIPE;
    if (error != 0) {
      forget();
      if (error != ETIMEDOUT) return disconnected_on_write(error);
      // Part of the line may be out: the input closes, and the tunnel program ends on it.
      writer.fd.close();
      return timeout_problem();
    }
  }
  std::optional<Outcome> outcome = receiver.wait_until(deadline);
  if (!outcome) {
    forget();
    return timeout_problem();
  }
  return std::move(*outcome);
}

void TunnelSupervisor::fail_pending_requests(const RpcProblem& problem) {
  std::map<std::uint64_t, ReplySlot::Sender> waiting;
  {
    std::lock_guard lock(pending_mutex_);
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) slot.send(problem);
}

// restarting_ lets one loop run at a time; its thread holds a shared pointer, so the supervisor
// outlives the loop.
void TunnelSupervisor::schedule_restart() {
  bool expected = false;
  if (!restarting_.compare_exchange_strong(expected, true)) return;
  try {
    spawn_guarded_thread("", [self = shared_from_this()] { self->restart_loop(); });
  } catch (const std::system_error& refused) {
    restarting_.exchange(false);
    log_line("[tunnel] não foi possível criar a thread de reinício: " + std::string(refused.what()));
    if (!stopping_.load()) emit_tunnel_state(setup_.emit, "failed");
  }
}

// Makes up to ten attempts, whose default delays add up to 181 s: 1 + 2 + 4 + 8 + 16 and five
// times 30. Each attempt sleeps first without start_lock_, so calls are not held up meanwhile.
void TunnelSupervisor::restart_loop() {
  for (int attempt = 0; attempt < kRestartAttempts; ++attempt) {
    if (stopping_.load()) break;
    {
      std::unique_lock lock(restart_sleep_mutex_);
      restart_sleep_.wait_for(lock, setup_.restart_delay(attempt), [this] { return stopping_.load(); });
    }
    std::lock_guard start(start_lock_);
    // A call may have started a child while this thread slept; replacing it would drop the
    // network, the pairings and the phone sessions it just began.
    if (ready_connection()) {
      restarting_.exchange(false);
      return;
    }
    std::optional<RpcProblem> problem = ensure_sidecar();
    if (!problem) {
      restarting_.exchange(false);
      return;
    }
    // The start limit ends the loop early and the state becomes failed; a later call can still
    // start a child.
    if (problem->code == "tunnel_restart_limit") break;
  }
  restarting_.exchange(false);
  if (!stopping_.load()) emit_tunnel_state(setup_.emit, "failed");
}

// The group is signalled before the reap, while the process id still belongs to this child. The
// reader and stop() can both get here, so the mutex makes them take turns.
void TunnelSupervisor::kill_child(ChildHandle& child) noexcept {
  std::lock_guard lock(child.mutex);
  child.process.kill_group();
  child.process.reap();
}

void TunnelSupervisor::discard_connection(const Connection& connection) {
  kill_child(*connection.child);
  std::lock_guard lock(connection_mutex_);
  if (connection_ && connection_->generation == connection.generation) connection_.reset();
}

void TunnelSupervisor::apply_reply_hooks(std::string_view method, const Json& result) {
  bridge::TunnelHooks* hooks = setup_.hooks.get();
  if (hooks == nullptr) return;
  if (method == "net.start" || method == "net.status" || method == "net.refresh") {
    if (result.is_object() && result.contains("desktop")) hooks->set_desktop(result["desktop"]);
  } else if (method == "devices.list") {
    hooks->replace_devices(result);
  } else if (method == "devices.rename") {
    hooks->upsert_device(result);
  }
}

// Blocks the calling thread, through a whole start if one is needed. Of the methods refused first,
// handshake sends hello and stop() sends shutdown.
Outcome TunnelSupervisor::call(std::string_view method, Json args) {
  if (method == "hello" || method == "shutdown" || method == "edge.serve" || method == "edge.stop") {
    return RpcProblem{"command_sensitive", "Este comando do túnel é reservado ao aplicativo.", false};
  }
  if (!args.is_object()) {
    return RpcProblem{"args_invalid", "Os argumentos do túnel precisam formar um objeto.", false};
  }
  const bool starts_network = method == "net.start";
  if (starts_network) {
    // Values the caller put under these three names are overwritten. A path may hold bytes that
    // are not UTF-8, which JSON text cannot carry.
    args["staticDir"] = lossy_utf8(setup_.mobile_dir.string());
    args["bridgeUrl"] = "http://127.0.0.1:" + std::to_string(setup_.bridge_port);
    args["proxySecret"] = setup_.proxy_secret;
  }
  if (stopping_.load()) return stopping_problem();
  {
    // Held over check and start, so of two calls arriving together the second finds the first
    // one's child ready. Requests run after it is released.
    std::lock_guard start(start_lock_);
    if (!ready_connection()) {
      if (std::optional<RpcProblem> problem = ensure_sidecar()) {
        // The caller gets the failure now while the loop keeps trying in the background; after a
        // limit refusal or a stop no loop is begun.
        if (problem->code != "tunnel_restart_limit" && !stopping_.load()) schedule_restart();
        return std::move(*problem);
      }
    }
  }
  const std::optional<Connection> connection = ready_connection();
  if (!connection) return RpcProblem{"tunnel_unavailable", "O núcleo do túnel não está disponível.", true};
  Outcome outcome = request(*connection, method, args, setup_.call_timeout);
  if (failed(outcome)) return outcome;
  apply_reply_hooks(method, std::get<Json>(outcome));
  if (starts_network) {
    // Fills the paired devices as soon as the network is up; the page's answer does not wait on
    // whether this succeeds.
    Outcome devices = request(*connection, "devices.list", Json::object(), setup_.call_timeout);
    if (!failed(devices)) apply_reply_hooks("devices.list", std::get<Json>(devices));
  }
  return outcome;
}

// The first call does the work; a second returns at once, even while the first is still waiting
// for the child.
void TunnelSupervisor::stop() {
  if (stopping_.exchange(true)) return;
  {
    // Taking and releasing the mutex closes the gap in which restart_loop has tested stopping_ but
    // is not asleep yet; a notice sent in that gap would be lost and the full delay slept.
    std::lock_guard lock(restart_sleep_mutex_);
  }
  restart_sleep_.notify_all();
  std::lock_guard start(start_lock_);
  if (std::optional<Connection> connection = current_connection()) {
    // The answer does not matter: with or without one the child gets 5 s to exit and is then
    // killed, about 8 s at worst.
    static_cast<void>(request(*connection, "shutdown", Json::object(), kShutdownWait));
    const auto give_up = SteadyClock::now() + kExitGrace;
    for (;;) {
      const auto now = SteadyClock::now();
      if (now >= give_up) break;
      std::lock_guard lock(connection.value().child->mutex);
      if (connection->child->process.wait_until(std::min(now + kExitPoll, give_up))) break;
    }
    kill_child(*connection->child);
  }
  {
    std::lock_guard lock(connection_mutex_);
    connection_.reset();
  }
  send_keep_awake(bridge::keep_awake::ForgetAll{});
  // Not retryable, unlike the problem output_ended sends, since ensure_sidecar refuses to start a
  // child once stopping_ is set.
  fail_pending_requests({"tunnel_stopped", "O núcleo do túnel foi encerrado.", false});
  emit_tunnel_state(setup_.emit, "stopped");
}

}  // namespace quenda::tunnel
