#include "bridge/connection.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "host/runtime.h"
#include "i18n/catalog.h"
#include "lib/log.h"

namespace quenda::bridge {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use = asio::as_tuple(asio::use_awaitable);

// The socket's read and write buffers, and the ordered worker's queue.
constexpr std::size_t kSocketBuffer = 131'072;
constexpr std::size_t kOrderedJobs = 16;

// End reasons, as the end line logs them.
constexpr std::string_view kEndedByDesktop = "encerrada pelo desktop";

// The session's ordered worker: one thread that runs the terminal-changing calls one at a time in
// the order they came. It ends once it is finished and its queue is empty.
class OrderedWorker {
 public:
  // Throws std::system_error when the thread cannot be started.
  OrderedWorker() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { work(*state); }).detach();
  }
  ~OrderedWorker() { finish(); }
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  // False, dropping the job, when the queue is full or the worker finished.
  bool offer(CallJob job) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished || state_->jobs.size() >= kOrderedJobs) return false;
      state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
    return true;
  }

  // No job comes after the queued ones.
  void finish() {
    {
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
    }
    state_->wake.notify_one();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<CallJob> jobs;
    bool finished = false;
  };

  static void work(State& state) {
    for (;;) {
      std::unique_lock lock(state.mutex);
      state.wake.wait(lock, [&] { return state.finished || !state.jobs.empty(); });
      if (state.jobs.empty()) return;
      CallJob job = std::move(state.jobs.front());
      state.jobs.pop_front();
      lock.unlock();
      run_session_call(std::move(job));
    }
  }

  std::shared_ptr<State> state_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::uint64_t id, Permit permit, std::shared_ptr<const SessionContext> context)
      : strand_(socket.get_executor()),
        ws_(std::move(socket)),
        deadline_(strand_),
        send_deadline_(strand_),
        close_deadline_(strand_),
        wake_(strand_),
        id_(id),
        permit_(std::move(permit)),
        context_(std::move(context)),
        session_calls_(kSessionCalls) {}

  const asio::any_io_executor& executor() const { return strand_; }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    auto admission = co_await self->upgrade();
    if (!admission) co_return;
    if (!co_await self->await_hello()) co_return;
    if (!co_await self->welcome(*admission)) {
      self->close_socket();
      co_return;
    }
    if (!self->set_up(*admission)) {
      self->start_close(websocket::close_reason());
      co_return;
    }
    std::string reason = co_await self->serve();
    self->end(std::move(reason));
  }

 private:
  enum class Phase { upgrading, hello, open };

  // Closes the socket once `timer` fires, unless it is cancelled or rearmed first.
  void close_socket_after(asio::steady_timer& timer, std::chrono::milliseconds after) {
    timer.expires_after(after);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->close_socket();
    });
  }

  void close_socket() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  // Writes an HTTP answer as it stands and closes the connection.
  asio::awaitable<void> answer_and_close(std::string answer) {
    (void)co_await asio::async_write(ws_.next_layer(), asio::buffer(answer), use);
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    close_socket();
  }

  asio::awaitable<std::optional<AdmissionRecord>> upgrade() {
    close_socket_after(deadline_, context_->timings.upgrade);
    boost::system::error_code ignored;
    ws_.next_layer().set_option(tcp::no_delay(true), ignored);
    beast::basic_flat_buffer<WipingAllocator<char>> buffer;
    http::request_parser<http::empty_body, WipingAllocator<char>> parser;
    auto [read_error, read] = co_await http::async_read(ws_.next_layer(), buffer, parser, use);
    if (read_error) {
      // A head that breaks the HTTP grammar is answered; one cut short or late is just dropped.
      if (read_error.category() == http::make_error_code(http::error::bad_value).category() &&
          read_error != http::error::end_of_stream && read_error != http::error::partial_message) {
        co_await answer_and_close("HTTP/1.1 400 Bad Request\r\n\r\n");
      } else {
        close_socket();
      }
      co_return std::nullopt;
    }
    UpgradeRequest request = parser.release();
    if (!is_websocket_handshake(request)) {
      co_await answer_and_close(handshake_refusal(request));
      co_return std::nullopt;
    }
    AdmissionRecord record;
    const auto refusal = admit_bridge_request(request, context_->config, record);
    // Nothing reads the bearer token once the decision is made.
    if (record.bearer_token) wipe(*record.bearer_token);
    record.bearer_token.reset();
    if (refusal) {
      co_await answer_and_close(refusal_response(*refusal));
      co_return std::nullopt;
    }

    // The bridge keeps its own time: no time-outs or pings of the WebSocket layer.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kSocketBuffer);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
    auto [accept_error] = co_await ws_.async_accept(request, use);
    deadline_.cancel();
    if (accept_error) {
      close_socket();
      co_return std::nullopt;
    }
    co_return record;
  }

  // Pings and pongs of the phone; the WebSocket layer itself answers a ping with its pong.
  void on_control(websocket::frame_type kind) {
    if (phase_ == Phase::hello && kind != websocket::frame_type::close) {
      // A control frame is no hello. Closing from inside the read that reported it is not allowed.
      asio::post(strand_, [self = shared_from_this()] { self->refuse_handshake(kCloseHandshake); });
      return;
    }
    if (kind == websocket::frame_type::pong) last_pong_ = Clock::now();
  }

  void refuse_handshake(std::uint16_t code) {
    if (refusing_) return;
    refusing_ = true;
    start_close(websocket::close_reason(websocket::close_code(code), beast::string_view(kHandshakeRefused.data(), kHandshakeRefused.size())));
  }

  // Sends the close frame, waits for the phone's answer within the send deadline, then closes the
  // socket. A read still running ends with it.
  void start_close(const websocket::close_reason& reason) {
    close_socket_after(close_deadline_, context_->timings.send);
    ws_.async_close(reason, [self = shared_from_this()](const boost::system::error_code&) {
      self->close_deadline_.cancel();
      self->close_socket();
    });
  }

  asio::awaitable<bool> await_hello() {
    phase_ = Phase::hello;
    deadline_.expires_after(context_->timings.hello);
    deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->refuse_handshake(kCloseHandshake);
    });
    auto [error, read] = co_await ws_.async_read(message_, use);
    deadline_.cancel();
    if (refusing_) co_return false;
    if (error || !ws_.got_text()) {
      refuse_handshake(kCloseHandshake);
      co_return false;
    }
    const auto incoming = parse_incoming(take_message());
    const Hello* hello = incoming ? std::get_if<Hello>(&*incoming) : nullptr;
    if (hello == nullptr || hello->version != kProtocolVersion) {
      refuse_handshake(hello == nullptr ? kCloseHandshake : kCloseVersion);
      co_return false;
    }
    phase_ = Phase::open;
    co_return true;
  }

  asio::awaitable<bool> welcome(const AdmissionRecord& admission) {
    const auto names = context_->paired->welcome_names(admission.device_id, admission.device_key);
    OutgoingFrame frame;
    frame.payload.reserve(128);
    write_welcome({admission.kind, names.device, names.desktop}, frame.payload);
    co_return co_await send(frame);
  }

  // The session, its ordered worker, its place among the open sessions, the ping clock and the
  // reading side. False, with nothing registered, when the worker cannot be started.
  bool set_up(const AdmissionRecord& admission) {
    session_ = std::make_shared<BridgeSession>(id_, admission.device_id, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->signal();
    });
    try {
      worker_.emplace();
    } catch (const std::system_error& e) {
      log_raw(std::string("Ponte: não foi possível iniciar as chamadas em ordem: ") + e.what() + "\n");
      return false;
    }
    if (session_->device_id()) log_raw("Ponte conectada ao dispositivo " + *session_->device_id() + "\n");
    context_->sessions->insert(session_);
    next_tick_ = Clock::now() + context_->timings.ping_period;
    last_pong_ = Clock::now();
    asio::co_spawn(strand_, read_calls(shared_from_this()), asio::detached);
    return true;
  }

  // Any thread: makes the loop look at the session again. Wake-ups raised before the loop runs
  // coalesce into one.
  void signal() {
    if (wake_pending_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->wake_pending_ = false;
      self->wake_.cancel();
    });
  }

  // The writing side of the loop: the session's queue and the ping ticks, taken in turn when both
  // are ready, until the session closes or a send fails.
  asio::awaitable<std::string> serve() {
    bool tick_first = false;
    for (;;) {
      if (session_->closed()) co_return std::string(kEndedByDesktop);
      const auto now = Clock::now();
      const bool tick = now >= next_tick_;
      const bool frame = session_->has_frames();
      if (!tick && !frame) {
        wake_.expires_at(next_tick_);
        (void)co_await wake_.async_wait(use);
        continue;
      }
      tick_first = !tick_first;
      if (tick && (!frame || tick_first)) {
        // A tick missed while a send took long comes at once.
        next_tick_ += context_->timings.ping_period;
        if (now - last_pong_ >= context_->timings.silence) co_return "dois pings sem resposta";
        if (!co_await ping()) co_return "falha ao enviar ping";
      } else if (auto next = session_->take_frame()) {
        if (!co_await send(*next)) co_return "falha ao enviar quadro";
      }
      if (!co_await notify_lagging_channels()) co_return "falha ao avisar canal atrasado";
    }
  }

  // The reading side: the phone's calls, until the phone or the session ends.
  static asio::awaitable<void> read_calls(std::shared_ptr<Connection> self) {
    std::string reason;
    while (!self->session_->closed()) {
      auto [error, read] = co_await self->ws_.async_read(self->message_, use);
      if (error == websocket::error::closed) {
        reason = "fechado pelo celular";
      } else if (error == websocket::error::bad_opcode) {
        reason = "quadro inesperado";
      } else if (error) {
        reason = "socket fechado pelo celular";
      } else if (!self->ws_.got_text()) {
        reason = "quadro inesperado";
      } else if (!self->session_->closed()) {
        auto incoming = parse_incoming(self->take_message());
        Call* call = incoming ? std::get_if<Call>(&*incoming) : nullptr;
        if (call == nullptr) {
          reason = "mensagem fora do protocolo";
        } else if (auto refused = self->admit_call(std::move(*call))) {
          reason = std::move(*refused);
        }
      }
      if (!reason.empty()) break;
    }
    if (self->end_reason_.empty()) self->end_reason_ = std::move(reason);
    self->session_->close();
  }

  // Runs or refuses one call; the session's end reason when the call ends it.
  std::optional<std::string> admit_call(Call call) {
    if (!call.args.is_object()) {
      send_result(*session_, call.id, RemoteFailure{i18n::tr("native.error.argumentsInvalid")});
      return std::nullopt;
    }
    if (!is_remote_method(call.cmd)) {
      send_result(*session_, call.id, RemoteFailure{i18n::tr("native.error.desktopOnly")});
      return std::nullopt;
    }
    if (!session_->add_in_flight(call.id)) return "id de chamada repetido";
    auto own = session_calls_.try_acquire();
    auto shared = own ? context_->shared_calls.try_acquire() : std::nullopt;
    if (!own || !shared) {
      session_->remove_in_flight(call.id);
      send_result(*session_, call.id, RemoteFailure{i18n::tr("native.error.tooManyCalls")});
      return std::nullopt;
    }
    const std::uint64_t id = call.id;
    const bool ordered = is_ordered_method(call.cmd);
    CallJob job{std::move(call.cmd), std::move(call.args), std::move(*shared), std::move(*own),
                session_, context_->dispatcher, id};
    if (ordered) {
      if (!worker_->offer(std::move(job))) {
        session_->remove_in_flight(id);
        session_->close();
      }
    } else {
      context_->blocking->post([job = std::make_shared<CallJob>(std::move(job))] { run_session_call(std::move(*job)); });
    }
    return std::nullopt;
  }

  std::string take_message() {
    std::string text = beast::buffers_to_string(message_.data());
    message_.consume(message_.size());
    if (message_.capacity() > kSocketBuffer) message_.shrink_to_fit();
    return text;
  }

  asio::awaitable<bool> send(const OutgoingFrame& frame) {
    ws_.binary(frame.binary);
    close_socket_after(send_deadline_, context_->timings.send);
    auto [error, written] = co_await ws_.async_write(asio::buffer(frame.payload), use);
    send_deadline_.cancel();
    co_return !error;
  }

  asio::awaitable<bool> ping() {
    close_socket_after(send_deadline_, context_->timings.send);
    auto [error] = co_await ws_.async_ping(websocket::ping_data("\x01"), use);
    send_deadline_.cancel();
    co_return !error;
  }

  // Tells the phone, one notice each, which channels were dropped since the last time.
  asio::awaitable<bool> notify_lagging_channels() {
    for (std::uint32_t channel : session_->take_lagging()) {
      if (!co_await send({false, lag_notice(channel)})) co_return false;
      log_raw("Ponte: canal " + std::to_string(channel) + " desligado por fila cheia; a pagina religa a sessao.\n");
    }
    co_return true;
  }

  void end(std::string reason) {
    if (end_reason_.empty()) end_reason_ = std::move(reason);
    session_->close();
    context_->sessions->erase(id_);
    if (context_->terminals) release_connection_views(*context_->terminals, id_);
    if (session_->device_id()) {
      log_raw("Ponte encerrada para o dispositivo " + *session_->device_id() + ": " + end_reason_ + "\n");
    }
    const auto request = session_->take_close_request();
    start_close(request ? websocket::close_reason(websocket::close_code(request->code), beast::string_view(request->reason))
                        : websocket::close_reason());
    // The worker skips what is still queued, the session being closed, and its thread ends.
    if (worker_) worker_->finish();
  }

  const asio::any_io_executor strand_;  // a strand: every handler of the connection runs on it
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer deadline_;        // the upgrade's and the hello's
  asio::steady_timer send_deadline_;   // the frame or ping being sent
  asio::steady_timer close_deadline_;  // the close frame and the phone's answer
  asio::steady_timer wake_;            // the loop waiting for a frame, a tick or the end
  std::atomic<bool> wake_pending_{false};
  const std::uint64_t id_;
  Permit permit_;
  const std::shared_ptr<const SessionContext> context_;
  Limiter session_calls_;
  beast::flat_buffer message_;
  Phase phase_ = Phase::upgrading;
  bool refusing_ = false;
  std::shared_ptr<BridgeSession> session_;
  std::optional<OrderedWorker> worker_;
  Clock::time_point next_tick_;
  Clock::time_point last_pong_;
  std::string end_reason_;
};

}  // namespace

void run_bridge_session(tcp::socket socket, std::uint64_t connection_id, Permit permit,
                        std::shared_ptr<const SessionContext> context) {
  auto connection = std::make_shared<Connection>(std::move(socket), connection_id, std::move(permit), std::move(context));
  asio::co_spawn(connection->executor(), Connection::run(connection), asio::detached);
}

}  // namespace quenda::bridge
