/*
 * Plays the client side of a WebSocket connection on loopback, and offers plain sockets for
 * requests a WebSocket library would not send. Phone's public calls block the test's thread: sends
 * are posted to one background thread that runs the io_context, and the caller waits for their
 * completion. A chain of reads on that same thread fills a queue, which next, result and end
 * search under a mutex, woken by a condition variable. RawConnection shares none of this and works
 * with blocking system calls on the caller's own thread.
 */
#include "support/phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace quenda::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The limit holds for each operation: the constructor runs connecting and upgrading one after the
// other, so it can block for up to 40 s.
constexpr auto kSendPatience = 20s;

}  // namespace

// The stream's operations are started and completed on runner. The mutex guards messages, reading
// and ended, which the test's thread touches too; pings is atomic so that it can be read without
// the lock.
struct Phone::Impl {
  asio::io_context io;
  // Without the guard, io.run() would return as soon as no operation was pending, and later posts
  // would never run.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  websocket::stream<tcp::socket> ws{io};
  std::thread runner;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<PhoneMessage> messages;
  bool reading = false;
  bool ended = false;  // the last message, closed or ended, is queued
  std::atomic<std::size_t> pings{0};
  beast::flat_buffer buffer;

  Impl() {
    // Started in the body rather than in the initializers, so the queue, mutex and buffer declared
    // after runner exist before the thread can use them.
    runner = std::thread([this] { io.run(); });
  }
  ~Impl() {
    asio::post(io, [this] {
      beast::error_code ignored;
      ws.next_layer().close(ignored);
    });
    guard.reset();
    io.stop();
    // Handlers hold a bare this, so the thread must have finished before the members are
    // destroyed.
    runner.join();
  }

  // Runs `start(done)` on the phone's thread and waits for `done(error)`; throws when it failed.
  template <class Start>
  void run(const char* what, Start start, std::chrono::milliseconds patience = kSendPatience) {
    // Shared with the completion handler, because after a timeout this function has left while the
    // operation may still complete and set the promise.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto outcome = done->get_future();
    asio::post(io, [start = std::move(start), done]() mutable {
      start([done](beast::error_code error) { done->set_value(error); });
    });
    if (outcome.wait_for(patience) != std::future_status::ready) {
      throw std::runtime_error(std::string(what) + " took longer than its patience");
    }
    if (const beast::error_code error = outcome.get()) throw std::runtime_error(std::string(what) + ": " + error.message());
  }

  void write(std::string data, bool binary) {
    // async_write does not copy its data; the handler holds the bytes until the write completes,
    // even when the caller has already given up.
    auto bytes = std::make_shared<std::string>(std::move(data));
    run("sending", [this, bytes, binary](auto done) {
      ws.binary(binary);
      ws.async_write(asio::buffer(*bytes), [bytes, done](beast::error_code error, std::size_t) { done(error); });
    });
  }

  // The flag lets only the first call begin the chain, as a stream may have just one read in
  // flight; wait_for can therefore call this every time.
  void start_reading() {
    {
      std::lock_guard lock(mutex);
      if (reading) return;
      reading = true;
    }
    asio::post(io, [this] { read_next(); });
  }

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code error, std::size_t) {
      PhoneMessage message;
      if (!error) {
        message.kind = ws.got_text() ? PhoneMessage::Kind::text : PhoneMessage::Kind::binary;
        message.data = beast::buffers_to_string(buffer.data());
        // async_read appends to the buffer, so without this the next message would begin with the
        // text of this one.
        buffer.consume(buffer.size());
      } else if (error == websocket::error::closed) {
        message.kind = PhoneMessage::Kind::closed;
        message.code = static_cast<std::uint16_t>(ws.reason().code);
        message.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      } else {
        // The kind stays at its default, ended.
        message.data = error.message();
      }
      {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        // Set under the same lock as the push, so a waiter that sees ended knows the last message
        // has already been queued.
        if (error) ended = true;
      }
      changed.notify_all();
      // Each read starts the next, and an error stops the chain, so nothing is queued after the
      // closing message.
      if (!error) read_next();
    });
  }

  // Waits until `take` finds what it looks for in the queue; none after `patience`.
  template <class Take>
  auto wait_for(std::chrono::milliseconds patience, Take take) -> decltype(take()) {
    start_reading();
    // Fixed once, so messages that do not satisfy take wake the loop without extending the wait.
    const auto until = Clock::now() + patience;
    std::unique_lock lock(mutex);
    for (;;) {
      // take runs with the mutex held, and before ended is looked at, so messages queued before
      // the connection finished can still be fetched afterwards.
      if (auto found = take()) return found;
      if (ended) return decltype(take())();
      if (changed.wait_until(lock, until) == std::cv_status::timeout) return take();
    }
  }
};

Phone::Phone(std::uint16_t port, PhoneOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.run("connecting", [&impl, port](auto done) {
    impl.ws.next_layer().async_connect({asio::ip::address_v4::loopback(), port},
                                       [done](beast::error_code error) { done(error); });
  });
  // The bridge sends messages up to 1 MiB; the phone takes what it gets.
  impl.ws.read_message_max(64 * 1024 * 1024);
  // Each message goes out as a single frame, whatever its size.
  impl.ws.auto_fragment(false);
  impl.ws.control_callback([&impl](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++impl.pings;
  });
  // Must be set before the handshake, which builds the request. set replaces a field of the same
  // name, so a name listed twice keeps its last value.
  impl.ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  auto response = std::make_shared<websocket::response_type>();
  try {
    impl.run("upgrading", [&impl, response, target = options.target](auto done) {
      impl.ws.async_handshake(*response, "127.0.0.1", target, [done](beast::error_code error) { done(error); });
    });
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (HTTP " + std::to_string(response->result_int()) + ")");
  }
}

Phone::~Phone() = default;

void Phone::start_reading() { impl_->start_reading(); }

std::optional<PhoneMessage> Phone::next(std::chrono::milliseconds patience) {
  return impl_->wait_for(patience, [&]() -> std::optional<PhoneMessage> {
    if (impl_->messages.empty()) return std::nullopt;
    PhoneMessage message = std::move(impl_->messages.front());
    impl_->messages.pop_front();
    return message;
  });
}

std::optional<nlohmann::json> Phone::result(std::uint64_t id, std::chrono::milliseconds patience) {
  return impl_->wait_for(patience, [&]() -> std::optional<nlohmann::json> {
    for (auto it = impl_->messages.begin(); it != impl_->messages.end(); ++it) {
      if (it->kind != PhoneMessage::Kind::text) continue;
      auto frame = nlohmann::json::parse(it->data, nullptr, false);
      // Text that is not JSON parses to a discarded value, which is no object, and is passed over
      // without throwing. A frame without an id counts as the largest 64-bit number, so it does
      // not match an ordinary call.
      if (frame.is_object() && frame.value("type", "") == "result" && frame.value("id", ~0ull) == id) {
        impl_->messages.erase(it);
        return frame;
      }
    }
    return std::nullopt;
  });
}

PhoneMessage Phone::end(std::chrono::milliseconds patience) {
  auto last = impl_->wait_for(patience, [&]() -> std::optional<PhoneMessage> {
    if (!impl_->ended) return std::nullopt;
    PhoneMessage message = std::move(impl_->messages.back());
    impl_->messages.clear();
    return message;
  });
  // A timeout is also reported as ended; only the text tells it from a real end.
  if (!last) return {PhoneMessage::Kind::ended, "the connection did not end within its patience", 0};
  return *last;
}

void Phone::send_text(std::string_view text) { impl_->write(std::string(text), false); }

void Phone::send_binary(std::string_view bytes) { impl_->write(std::string(bytes), true); }

void Phone::ping() {
  impl_->run("pinging", [this](auto done) {
    impl_->ws.async_ping(websocket::ping_data("p"), [done](beast::error_code error) { done(error); });
  });
}

std::string Phone::hello() {
  send_text(R"({"type":"hello","version":1,"token":null,"client":"phone-simulator"})");
  auto welcome = next();
  // Any text message that comes first passes for the welcome; its content is left to the caller to
  // check.
  if (!welcome || welcome->kind != PhoneMessage::Kind::text) {
    throw std::runtime_error("no welcome after the hello" + (welcome ? ": " + welcome->data : std::string()));
  }
  return welcome->data;
}

// Returns once the frame is written; the reply is collected with result under the same id.
void Phone::call(std::uint64_t id, std::string_view cmd, const nlohmann::json& args) {
  send_text(nlohmann::json{{"type", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
}

void Phone::close() {
  impl_->run("closing", [this](auto done) {
    impl_->ws.async_close(websocket::close_code::normal, [done](beast::error_code error) { done(error); });
  });
}

std::size_t Phone::pings_received() const { return impl_->pings.load(); }

std::string upgrade_request(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Headers are appended as given, so a name already among the fixed lines appears twice here,
  // where Phone would replace it.
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  return request + "\r\n";
}

RawConnection::RawConnection() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
}

// Delegating first means the object counts as constructed when connect throws, so the destructor
// still runs and closes the socket.
RawConnection::RawConnection(std::uint16_t port) : RawConnection() { connect(port); }

void RawConnection::connect(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. The kernel may take only part: of 10 bytes with 4 sent, the loop
    // goes on with the other 6.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::optional<std::string> RawConnection::read_until_closed(std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  std::string received;
  for (;;) {
    // The patience covers the whole read, not each wait: with 100 ms, bytes arriving after 30 ms
    // leave about 70 for the next poll. On a timeout, what was received so far is dropped.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset counts as the end too: a connection closed with our request unread ends that way.
    if (got <= 0) return received;
    received.append(chunk, static_cast<std::size_t>(got));
  }
}

// Failing to connect or send throws; an empty optional means only that the connection was not seen
// to close in time.
std::optional<std::string> exchange_raw(std::uint16_t port, std::string_view request, std::chrono::milliseconds patience) {
  RawConnection connection(port);
  connection.send(request);
  return connection.read_until_closed(patience);
}

}  // namespace quenda::testing
