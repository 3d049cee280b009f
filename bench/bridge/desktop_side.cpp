/*
 * Serves phones from three loopback WebSocket listeners whose handlers run on one app's
 * io_context, then blocks until the parent process closes a pipe. The bridge and the plain peer
 * work on the same TerminalManager, while the ceiling sends bytes from memory. In the plain peer,
 * a call is read, run on the manager and answered through a FrameWriter, which also carries that
 * phone's terminal output, so replies and output share one ordered queue. Connections stay alive
 * through the shared pointers their pending handlers hold, and end when an error leaves no handler
 * pending. All three listeners are open before the ports are reported.
 */
#include "desktop_side.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "../ipc/terminal_bytes.h"
#include "../pty/stream_scan.h"
#include "bridge/server.h"
#include "commands/remote_calls.h"
#include "i18n/catalog.h"
#include "support/headless_app.h"
#include "workspace/terminal/manager.h"

namespace bench::bridge {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
namespace terminal = quenda::terminal;

// Big-endian, so channel 7 becomes the bytes 00 00 00 07. The braces build the string from a list
// of characters, which keeps the zero bytes; the phones strip these four before scanning the
// payload.
std::string channel_prefix(std::uint32_t channel) {
  return {static_cast<char>(channel >> 24), static_cast<char>((channel >> 16) & 0xff),
          static_cast<char>((channel >> 8) & 0xff), static_cast<char>(channel & 0xff)};
}

// Port 0 lets the kernel pick a free port, which the caller reads back from local_endpoint(). The
// socket already listens on return, so a phone may connect before the first accept is started.
std::shared_ptr<tcp::acceptor> loopback_listener(asio::io_context& io) {
  auto listener = std::make_shared<tcp::acceptor>(io);
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener->open(loopback.protocol());
  listener->bind(loopback);
  listener->listen();
  return listener;
}

// One WebSocket connection that writes frames in the order they are handed to it, from any
// thread, with no bound on what waits.
class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
 public:
  // The strand is made from the stream's executor, so ws_ must stay declared before strand_.
  explicit FrameWriter(tcp::socket socket) : ws_(std::move(socket)), strand_(asio::make_strand(ws_.get_executor())) {
    // Each message leaves as a single frame, whatever its size.
    ws_.auto_fragment(false);
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }
  bool closed() const { return closed_.load(); }

  // Returns before anything is written. The queue is touched only on the strand, which is why
  // callers on other threads need no lock.
  void send(bool binary, std::string payload) {
    asio::post(strand_, [self = shared_from_this(), binary, payload = std::move(payload)]() mutable {
      self->queue_.push_back({binary, std::move(payload)});
      // The front entry stays queued until its write completes, so a size of 1 means no write is
      // running. With three quick sends, the first starts writing and the other two only wait; the
      // completion handler then takes them in turn. Beast allows one async_write at a time on a
      // stream.
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  // Runs `read` on the connection's strand.
  template <class Handler>
  void async_read(beast::flat_buffer& buffer, Handler handler) {
    ws_.async_read(buffer, asio::bind_executor(strand_, std::move(handler)));
  }
  void mark_closed() { closed_.store(true); }

 private:
  void write_next() {
    // Text replies and binary output share the stream, so the frame type is set anew before each
    // write.
    ws_.binary(queue_.front().first);
    // The buffer points into the queued string. A deque's push_back leaves references to its
    // elements valid, so sends arriving meanwhile don't disturb it.
    ws_.async_write(asio::buffer(queue_.front().second),
                    asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->queue_.pop_front();
                      if (error) {
                        self->mark_closed();
                        self->queue_.clear();
                        return;
                      }
                      if (!self->queue_.empty()) self->write_next();
                    }));
  }

  websocket::stream<tcp::socket> ws_;
  asio::any_io_executor strand_;  // a strand: every handler of the connection runs on it
  std::deque<std::pair<bool, std::string>> queue_;
  // Atomic because channels ask closed() from threads outside the strand.
  std::atomic<bool> closed_{false};
};

// The plain peer's output channel: every batch the pump hands it becomes one binary frame.
class PlainChannel final : public host::Channel {
 public:
  PlainChannel(std::shared_ptr<FrameWriter> writer, std::uint32_t number)
      : writer_(std::move(writer)), number_(number), prefix_(channel_prefix(number)) {}
  // True means the message was queued, not that it reached the phone; the same holds for
  // send_bytes.
  bool send_json(const host::Json& message) override {
    if (writer_->closed()) return false;
    writer_->send(false, R"({"type":"channel","channel":)" + std::to_string(number_) + R"(,"message":)" +
                             message.dump() + "}");
    return true;
  }
  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    if (writer_->closed()) return false;
    std::string frame = prefix_;
    frame.append(bytes.begin(), bytes.end());
    writer_->send(true, std::move(frame));
    return true;
  }
  bool closed() const override { return writer_->closed(); }
  std::uint32_t id() const override { return number_; }

 private:
  std::shared_ptr<FrameWriter> writer_;
  std::uint32_t number_;
  std::string prefix_;
};

// One phone of the plain peer: the four calls the benchmark makes, run straight on the manager.
class PlainConnection : public std::enable_shared_from_this<PlainConnection> {
 public:
  PlainConnection(tcp::socket socket, std::shared_ptr<terminal::TerminalManager> terminals, std::uint64_t number)
      : writer_(std::make_shared<FrameWriter>(std::move(socket))),
        terminals_(std::move(terminals)),
        owner_(terminal::ViewOwner::remote_connection(number)) {}

  // Needs the object to be owned by a shared_ptr already, so it can't be folded into the
  // constructor.
  void start() {
    writer_->ws().read_message_max(1024 * 1024);
    writer_->ws().async_accept([self = shared_from_this()](beast::error_code error) {
      if (!error) self->read_next();
    });
  }

 private:
  // The pending read keeps the connection alive. After an error no new read starts, and marking
  // the writer closed makes this phone's channels return false to the manager.
  void read_next() {
    writer_->async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->writer_->mark_closed();
        return;
      }
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      // Parsing without exceptions turns malformed text into a discarded value, which is no
      // object, so answer() drops it without a reply.
      self->answer(Json::parse(text, nullptr, false));
      // The next read starts after the call has been run, so one phone's calls take effect in the
      // order sent.
      self->read_next();
    });
  }

  void answer(const Json& call) {
    if (!call.is_object() || !call.contains("args")) return;
    const Json& args = call["args"];
    const std::string cmd = call.value("cmd", "");
    Json value = nullptr;
    std::string failure;
    if (cmd == "pty_spawn") {
      // The phone chooses the number: {"__channel__":7} makes each output frame of this terminal
      // start with 00 00 00 07.
      const std::uint32_t number = args["onOutput"]["__channel__"];
      auto spawned = terminals_->spawn(args.value("cwd", ""), args["cols"].get<std::uint16_t>(),
                                       args["rows"].get<std::uint16_t>(), "", owner_,
                                       std::make_shared<PlainChannel>(writer_, number));
      if (spawned.ok()) {
        value = Json{{"id", spawned.value().id}};
      } else {
        failure = spawned.error();
      }
    } else if (cmd == "pty_write") {
      auto written = terminals_->write_input(args["id"].get<std::uint32_t>(), args["data"].get<std::string>(), false);
      if (!written.ok()) failure = written.error();
    } else if (cmd == "pty_ack") {
      // The acknowledgement names the same owner the terminal was spawned with.
      terminals_->acknowledge(args["id"].get<std::uint32_t>(), owner_, args["bytes"].get<std::uint64_t>());
    } else if (cmd == "pty_kill") {
      terminals_->kill(args["id"].get<std::uint32_t>());
    }
    // Echoes the call's id so the phone can match the reply, since channel output may arrive
    // between the two.
    Json result{{"type", "result"}, {"id", call["id"]}, {"ok", failure.empty()}};
    if (failure.empty()) {
      result["value"] = std::move(value);
    } else {
      result["error"] = failure;
    }
    writer_->send(false, result.dump());
  }

  std::shared_ptr<FrameWriter> writer_;
  std::shared_ptr<terminal::TerminalManager> terminals_;
  terminal::ViewOwner owner_;
  beast::flat_buffer buffer_;
};

// Writes the bytes a phone asks for ("<count>" in a text frame) straight from memory, between
// the marks the phones' scans look for, one frame of kCeilingFrame after the other: the same bytes
// the benchmark's file holds, with nothing between them and the socket.
class CeilingConnection : public std::enable_shared_from_this<CeilingConnection> {
 public:
  explicit CeilingConnection(tcp::socket socket) : ws_(std::move(socket)) {
    ws_.auto_fragment(false);
    ws_.binary(true);
  }

  void start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code error) {
      if (!error) self->read_count();
    });
  }

 private:
  void read_count() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      std::from_chars(text.data(), text.data() + text.size(), self->count_);
      self->piece_ = bench::terminal_bytes(std::min(self->count_, bench::kCatFilePiece));
      self->write(channel_prefix(kChannel) + "\x01S\x01");
    });
  }

  // The frame moves into a member because the bytes must outlive the asynchronous write. One write
  // runs at a time, so one member is enough.
  void write(std::string frame) {
    frame_ = std::move(frame);
    ws_.async_write(asio::buffer(frame_), [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->write_next();
    });
  }

  // Called after each completed write, including that of the opening mark. Setting finished_
  // before the closing mark goes out makes that write's completion stop here, which releases the
  // connection.
  void write_next() {
    if (finished_) return;
    std::string frame = channel_prefix(kChannel);
    // Tested before the modulo below, so a count of 0 sends just the two marks and never divides
    // by an empty piece.
    if (sent_ == count_) {
      finished_ = true;
      // The literal is split because E is a hex digit and would otherwise be read as part of the
      // \x01 escape.
      return write(frame + "\x01" "E\x01");
    }
    const std::size_t at = sent_ % piece_.size();
    // A frame stops at the frame limit, the end of the count or the end of the piece, whichever is
    // nearest. With a piece of 100000 bytes and a count of 250000, the frames carry 65536, 34464,
    // 65536, 34464 and 50000 bytes.
    const std::size_t n = std::min({kCeilingFrame, count_ - sent_, piece_.size() - at});
    frame.append(reinterpret_cast<const char*>(piece_.data() + at), n);
    sent_ += n;
    write(std::move(frame));
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::vector<std::uint8_t> piece_;
  std::string frame_;
  std::size_t count_ = 0;
  std::size_t sent_ = 0;
  bool finished_ = false;
};

// Each handler starts the next accept, so one is pending at a time and the handler's copy keeps
// the listener alive. An error ends the chain.
template <class Start>
void accept_forever(std::shared_ptr<tcp::acceptor> listener, Start start) {
  listener->async_accept([listener, start](beast::error_code error, tcp::socket socket) mutable {
    if (error) return;
    // As the bridge's own sockets: small frames go out at once.
    socket.set_option(tcp::no_delay(true), error);
    start(std::move(socket));
    // Must follow the call above, as it moves `start` away.
    accept_forever(listener, std::move(start));
  });
}

}  // namespace

int run_desktop_side(int report_fd, int control_fd) {
  // As many workers as the program's own runtime has.
  auto app = std::make_shared<quenda::testing::HeadlessApp>(host::AppDirs::resolve("br.com.halvert.quenda"), 0);
  terminal::TerminalManager::Options options;
  options.home = app->dirs().home.value_or(app->dirs().temp);
  options.prefs = [] {
    terminal::TerminalPrefs prefs;
    prefs.shell = "/bin/bash";
    return prefs;
  };
  options.translate = [](std::string_view key, const terminal::MessageArgs&) { return quenda::i18n::tr(key); };
  options.timers = app->runtime().io().get_executor();
  auto terminals = std::make_shared<terminal::TerminalManager>(std::move(options));
  app->states().manage(terminals);

  Ports ports;
  auto bridge_listener = loopback_listener(app->runtime().io());
  bridge_listener->non_blocking(true);
  ports.bridge = bridge_listener->local_endpoint().port();
  quenda::bridge::BridgeServerSetup setup;
  setup.app = app;
  setup.config = {kBridgeSecret, false};
  setup.sessions = std::make_shared<quenda::bridge::BridgeSessions>();
  setup.paired = std::make_shared<quenda::bridge::PairedDevices>();
  setup.listener = bridge_listener;
  setup.bound_port = ports.bridge;
  setup.dispatcher = quenda::commands::remote_call_dispatcher(app);
  quenda::bridge::serve_bridge(std::move(setup));

  auto plain_listener = loopback_listener(app->runtime().io());
  ports.plain = plain_listener->local_endpoint().port();
  // Numbers the plain peer's phones so that each gets its own ViewOwner. Accept handlers of one
  // listener follow one another, so the counter needs no lock.
  auto connections = std::make_shared<std::uint64_t>(0);
  accept_forever(plain_listener, [terminals, connections](tcp::socket socket) {
    std::make_shared<PlainConnection>(std::move(socket), terminals, ++*connections)->start();
  });

  auto ceiling_listener = loopback_listener(app->runtime().io());
  ports.ceiling = ceiling_listener->local_endpoint().port();
  accept_forever(ceiling_listener,
                 [](tcp::socket socket) { std::make_shared<CeilingConnection>(std::move(socket))->start(); });

  const std::string line = std::to_string(ports.bridge) + " " + std::to_string(ports.plain) + " " +
                           std::to_string(ports.ceiling) + "\n";
  // On a short write the process gives up, and the parent finds fewer than three ports in the
  // line.
  if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  ::close(report_fd);
  // Bytes that arrive are ignored. The read returns 0 once the parent closes its end or exits, so
  // this process doesn't outlive a parent that died.
  for (char c; ::read(control_fd, &c, 1) > 0;) {
  }
  // The caller leaves through _Exit, which runs no destructors, so the sessions have to be ended
  // here.
  terminals->shut_down();
  return 0;
}

}  // namespace bench::bridge
