// bench/edge: the phone edge over the direct transport (the phone simulator's QUIC streams to the
// real edge on the real endpoint, both in this process, on loopback) beside a plain Beast server
// and client over loopback TCP in the same run. Prints MiB/s of a static file fetched with GET,
// of WebSocket bytes echoed by the stand-in bridge through the edge's proxy against the same
// bridge reached directly, and the ratios.
//
//   edge [--mib N] [--rounds N]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "../common/options.h"
#include "edge/desktop.h"

namespace {

using namespace quenda::tunnel;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t mib = 64;
  std::size_t rounds = 3;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 11));
  return bytes;
}

double mib_per_second(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

// The plain peer of the static file: a Beast server on loopback TCP that answers every GET with
// the file, one connection at a time, on a thread of its own.
class PlainFileServer {
 public:
  explicit PlainFileServer(std::filesystem::path file)
      : file_(std::move(file)), acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainFileServer() {
    stopping_ = true;
    tcp::socket poke(context_);
    boost::system::error_code ignored;
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket = acceptor_.accept();
      beast::flat_buffer buffer;
      boost::system::error_code error;
      for (;;) {
        http::request<http::empty_body> request;
        http::read(socket, buffer, request, error);
        if (error) break;
        http::response<http::file_body> response{http::status::ok, request.version()};
        response.body().open(file_.c_str(), beast::file_mode::scan, error);
        if (error) break;
        response.set(http::field::content_type, "application/octet-stream");
        response.prepare_payload();
        http::write(socket, response, error);
        if (error) break;
      }
    }
  }

  std::filesystem::path file_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::size_t plain_get(const tcp::endpoint& server, tcp::socket& socket) {
  if (!socket.is_open()) socket.connect(server);
  http::request<http::empty_body> request{http::verb::get, "/assets/bulk.bin", 11};
  request.set(http::field::host, "desktop");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(socket, buffer, parser);
  return parser.get().body().size();
}

// The same bytes echoed by the stand-in bridge over a WebSocket of a plain Beast client, the
// reader and the writer running side by side as the phone's are.
std::string plain_echo(std::uint16_t bridge_port, const std::string& bytes) {
  asio::io_context context;
  beast::websocket::stream<tcp::socket> socket(context);
  socket.next_layer().connect({asio::ip::make_address("127.0.0.1"), bridge_port});
  socket.handshake("127.0.0.1", "/pty");
  socket.binary(true);
  socket.read_message_max(0);
  std::string back;
  auto write = [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024) {
      auto part = std::string_view(bytes).substr(at, 64 * 1024);
      co_await socket.async_write(asio::buffer(part), asio::use_awaitable);
    }
  };
  auto read = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (back.size() < bytes.size()) {
      co_await socket.async_read(buffer, asio::use_awaitable);
      back += beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    }
  };
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { co_await (write() && read()); },
                 asio::detached);
  context.run();
  return back;
}

struct Figure {
  double edge = 0;
  double plain = 0;
};

void print(const char* what, const Figure& figure) {
  std::printf("%-34s edge %9.1f MiB/s   plain %9.1f MiB/s   ratio %.2fx\n", what, figure.edge,
              figure.plain, figure.plain > 0 ? figure.edge / figure.plain : 0.0);
}

int run(const Options& options) {
  testing::EdgeDesktop desktop;
  std::size_t size = options.mib << 20;
  std::string bytes = pattern(size);
  auto file = desktop.site.path() / "assets" / "bulk.bin";
  testing::write_file(file, bytes);

  auto key = testing::phone::PhoneKey::ed25519();
  auto token = desktop.pair(*key).token;
  auto phone = desktop.connect(key);
  if (!phone->handshake_completed()) {
    std::cerr << "bench/edge: the phone simulator did not connect\n";
    return 1;
  }
  PlainFileServer plain_server(file);
  tcp::socket plain_socket(desktop.pool.executor());

  Figure fetch;
  Figure echo;
  bool damaged = false;
  for (std::size_t round = 0; round < options.rounds; ++round) {
    auto stream = phone->open_stream('D');
    auto started = Clock::now();
    auto reply = testing::phone::exchange(
        *phone, stream, testing::phone::request_text("GET", "/assets/bulk.bin"), false, 120s);
    auto took = Clock::now() - started;
    if (!reply || reply->status != 200 || reply->body != bytes) damaged = true;
    fetch.edge = std::max(fetch.edge, mib_per_second(size, took));

    started = Clock::now();
    auto got = plain_get(plain_server.endpoint(), plain_socket);
    took = Clock::now() - started;
    if (got != size) damaged = true;
    fetch.plain = std::max(fetch.plain, mib_per_second(size, took));

    auto socket = phone->open_stream('D');
    auto upgraded = testing::phone::exchange(*phone, socket, testing::upgrade_request(token));
    if (!upgraded || upgraded->status != 101) {
      std::cerr << "bench/edge: the edge refused the WebSocket\n";
      return 1;
    }
    std::string pending = upgraded->rest;
    started = Clock::now();
    auto back = testing::phone::echo_through(*phone, socket, pending, bytes, 300s);
    took = Clock::now() - started;
    if (back != bytes) damaged = true;
    echo.edge = std::max(echo.edge, mib_per_second(2 * size, took));
    phone->send(socket, "", true);

    started = Clock::now();
    back = plain_echo(desktop.bridge.port(), bytes);
    took = Clock::now() - started;
    if (back != bytes) damaged = true;
    echo.plain = std::max(echo.plain, mib_per_second(2 * size, took));
  }
  std::printf("bench/edge: %zu MiB, best of %zu rounds\n", options.mib, options.rounds);
  print("GET of a static file", fetch);
  print("WebSocket echo through the proxy", echo);
  if (damaged) {
    std::cerr << "bench/edge: bytes arrived damaged\n";
    return 1;
  }
  phone->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string flag = argv[i];
      if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
      if (flag == "--mib") {
        options.mib = bench::positive(flag, argv[++i]);
      } else if (flag == "--rounds") {
        options.rounds = bench::positive(flag, argv[++i]);
      } else {
        throw std::invalid_argument("unknown option " + flag);
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "bench/edge: " << error.what() << "\n";
    return 2;
  }
  return run(options);
}
