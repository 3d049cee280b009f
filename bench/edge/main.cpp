// bench/edge: phone output through the tunnel's edge. The desktop side of bench/bridge (a real
// TerminalManager behind the desktop's real bridge, with its remote calls and token admission)
// runs in a child process; this process runs the real edge on the real direct endpoint on
// loopback, pointed at that bridge with its secret, and the phone simulator, which pairs over QUIC
// and opens /pty through the edge. In the same run:
//   - pairing: from dialing the desktop to the 200 of /pair, for a few phones;
//   - output: `cat` of a large file, read as binary WebSocket frames that carry the channel's
//     number and acknowledged every 32 KiB as the phone page does, through the edge against a
//     loopback Beast WebSocket client on the same bridge; rounds alternate which goes first, and
//     the median of the rounds' ratios is held to its goal;
//   - echo: single bytes typed into a terminal running `cat`, each timed to its echo, through the
//     edge and directly, taking turns at a typist's pace; what the edge adds to p50 and p99;
//   - a static file fetched with GET through the edge against a plain Beast server and client
//     over loopback TCP, with no goal.
// Prints figures next to their goals and never fails on a time: only output that arrives damaged
// or incomplete fails the run.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "../bridge/desktop_side.h"
#include "../bridge/phone_terminal.h"
#include "../common/options.h"
#include "../common/peer.h"
#include "../pty/stream_scan.h"
#include "edge/desktop.h"

namespace {

using namespace std::chrono_literals;
using bench::bridge::kPatience;
using bench::bridge::Latencies;
using bench::bridge::LinkMessage;
using bench::bridge::PhoneLink;
using bench::bridge::PhoneTerminal;
using quenda::tunnel::testing::EdgeDesktop;
using quenda::tunnel::testing::phone::Phone;
using quenda::tunnel::testing::phone::PhoneKey;
namespace phone = quenda::tunnel::testing::phone;
namespace testing = quenda::tunnel::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr double kGoalRatio = 0.8;
// The edge lets a host try to pair 5 times a minute.
constexpr std::size_t kPairings = 3;
// What the phone simulator reads of one reply at most.
constexpr std::size_t kMostGetMiB = 64;
// Between two keys on one terminal, as a quick typist leaves: a terminal session gathers output
// that keeps coming for a few milliseconds before it delivers it, so keys typed back to back
// would time that gathering, and two terminals taking turns would each time the other's echo.
constexpr auto kKeyGap = 10ms;

struct Options {
  std::size_t bytes = 256 * kMiB;
  std::size_t rounds = 5;
  std::size_t keys = 300;
};

constexpr const char* kUsage =
    "usage: edge [--mib N] [--rounds N] [--keys N]\n"
    "  --mib N     MiB of the file cat prints to each phone (default 256); the GET fetches at most 64\n"
    "  --rounds N  runs of each throughput figure, alternating which side goes first; the median is shown (default 5)\n"
    "  --keys N    single bytes timed to their echo on each side (default 300)\n";

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value, or is not an option of this benchmark");
    const char* value = argv[++i];
    if (flag == "--mib") o.bytes = std::min<std::size_t>(bench::positive(flag, value), 65536) * kMiB;
    else if (flag == "--rounds") o.rounds = std::min<std::size_t>(bench::positive(flag, value), 20);
    else if (flag == "--keys") o.keys = std::min<std::size_t>(bench::positive(flag, value), 100000);
    else throw std::invalid_argument("unknown option " + flag);
  }
  return o;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double mib_per_s(std::size_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / static_cast<double>(kMiB) / seconds : 0;
}

// The phone simulator's WebSocket through the edge: a QUIC stream the edge switched to the
// bridge, in frames of the tunnel tests' own codec. The phone masks what it sends, answers the
// bridge's pings, and gives the stream's window back as it reads, as a phone's client does.
class EdgeLink final : public PhoneLink {
 public:
  EdgeLink(Phone& phone, std::int64_t stream, std::string pending)
      : phone_(phone), stream_(stream), pending_(std::move(pending)) {
    take_frames();
  }

  void send_text(std::string_view text) override { send_frame(1, text); }

  std::optional<LinkMessage> next(std::chrono::milliseconds patience) override {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      while (!frames_.empty()) {
        phone::Frame frame = std::move(frames_.front());
        frames_.pop_front();
        if (frame.opcode == 9) {
          send_frame(10, frame.payload);
        } else if (frame.opcode == 8) {
          ended_ = true;
          return LinkMessage{LinkMessage::Kind::ended, "closed by the bridge"};
        } else if (frame.opcode == 0 || frame.opcode == 1 || frame.opcode == 2) {
          // A message may come in fragments: its first frame says its kind.
          if (frame.opcode != 0) kind_ = frame.opcode == 1 ? LinkMessage::Kind::text : LinkMessage::Kind::binary;
          if (frame.fin && message_.empty()) return LinkMessage{kind_, std::move(frame.payload)};
          message_ += frame.payload;
          if (frame.fin) return LinkMessage{kind_, std::exchange(message_, {})};
        }
      }
      if (ended_) return LinkMessage{LinkMessage::Kind::ended, "the stream had ended"};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      std::string part = phone_.read_some(stream_, 1 << 20, left);
      if (part.empty()) {
        const auto end = phone_.wait_stream_end(stream_, 0ms);
        if (end.fin || end.reset || phone_.wait_closed(0ms)) {
          ended_ = true;
          return LinkMessage{LinkMessage::Kind::ended, "the edge ended the stream"};
        }
        continue;
      }
      if (pending_.empty()) {
        pending_ = std::move(part);
      } else {
        pending_ += part;
      }
      take_frames();
    }
  }

  void close() override {
    if (!ended_) {
      send_frame(8, std::string("\x03\xe8", 2));  // 1000, normal
      // The bridge answers with its own close frame; what comes before it is dropped.
      while (auto message = next(5s)) {
        if (message->kind == LinkMessage::Kind::ended) break;
      }
    }
    phone_.send(stream_, "", true);
  }

 private:
  void send_frame(std::uint8_t opcode, std::string_view payload) {
    phone_.send(stream_, phone::encode_frame({opcode, true, std::string(payload)}, true));
  }
  void take_frames() {
    for (auto& frame : phone::take_frames(pending_)) frames_.push_back(std::move(frame));
  }

  Phone& phone_;
  std::int64_t stream_;
  std::string pending_;  // bytes of a frame not yet whole
  std::deque<phone::Frame> frames_;
  LinkMessage::Kind kind_ = LinkMessage::Kind::binary;
  std::string message_;  // the fragments of a message so far
  bool ended_ = false;
};

// A paired phone's WebSocket to the bridge through the edge, its hello answered by the welcome.
// The phone app shows its page from its own loopback, and the bridge takes only such origins.
std::unique_ptr<PhoneLink> through_the_edge(Phone& phone, const std::string& token) {
  const std::int64_t stream = phone.open_stream('D');
  auto switched =
      phone::exchange(phone, stream, testing::upgrade_request(token, {}, "/pty", "http://localhost"));
  if (!switched || switched->status != 101) {
    throw std::runtime_error("the edge did not open the WebSocket: " +
                             (switched ? std::to_string(switched->status) + " " + switched->body : "no answer"));
  }
  auto link = std::make_unique<EdgeLink>(phone, stream, std::move(switched->rest));
  link->send_text(R"({"type":"hello","version":1,"token":null,"client":"phone-simulator"})");
  const auto welcome = link->next(kPatience);
  const Json frame = welcome ? Json::parse(welcome->data, nullptr, false) : Json();
  if (!welcome || welcome->kind != LinkMessage::Kind::text || !frame.is_object() ||
      frame.value("type", "") != "welcome") {
    throw std::runtime_error("no welcome after the hello" + (welcome ? ": " + welcome->data : std::string()));
  }
  return link;
}

std::unique_ptr<PhoneLink> straight_to_the_bridge(std::uint16_t port) {
  return bench::bridge::loopback_phone(port, bench::bridge::Server::bridge);
}

// A phone that dials the desktop, posts the code it scanned to /pair and gets its token; the
// milliseconds from dialing to the 200, and to the end of the QUIC handshake.
struct Paired {
  std::unique_ptr<Phone> phone;
  std::string token;
  double ms = 0;
  double handshake_ms = 0;
};

Paired pair_a_phone(EdgeDesktop& desktop) {
  const Json code = testing::decode_code(desktop.open_pairing());
  auto key = PhoneKey::ed25519();
  Paired paired;
  const auto started = Clock::now();
  paired.phone = desktop.connect(key);
  paired.handshake_ms = bench::ms_since(started);
  if (!paired.phone->handshake_completed()) throw std::runtime_error("the phone simulator did not connect");
  const std::int64_t stream = paired.phone->open_stream('D');
  auto reply = phone::exchange(*paired.phone, stream, testing::post_pair(testing::pair_body(code, key->key_text)));
  paired.ms = bench::ms_since(started);
  if (!reply || reply->status != 200) {
    throw std::runtime_error("pairing failed: " +
                             (reply ? std::to_string(reply->status) + " " + reply->body : "no answer"));
  }
  paired.token = Json::parse(reply->body).at("token").get<std::string>();
  return paired;
}

// `cat` of `file` on a terminal over `link`, between the scan's marks.
bench::StreamResult cat_over(std::unique_ptr<PhoneLink> link, const fs::path& file) {
  bench::StreamScan scan;
  try {
    PhoneTerminal terminal(std::move(link));
    terminal.type(bench::cat_command(file));
    terminal.read_into(scan);
  } catch (const std::exception& e) {
    bench::StreamResult failed = scan.result();
    failed.error = e.what();
    return failed;
  }
  return scan.result();
}

// The plain peer of the static file: a Beast server on loopback TCP that answers every GET with
// the file, one connection at a time, on a thread of its own.
class PlainFileServer {
 public:
  explicit PlainFileServer(fs::path file)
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

  fs::path file_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The file's bytes as the plain client received them.
std::string plain_get(const tcp::endpoint& server, tcp::socket& socket) {
  if (!socket.is_open()) socket.connect(server);
  http::request<http::empty_body> request{http::verb::get, "/assets/bulk.bin", 11};
  request.set(http::field::host, "desktop");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(socket, buffer, parser);
  return std::move(parser.get().body());
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 11));
  return bytes;
}

std::string fmt(const char* format, auto... values) {
  char text[200];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Columns padded by characters, not bytes: the goals hold "≥".
void row(const std::string& figure, const std::string& measured, const std::string& goal = "", const char* met = "") {
  const auto pad = [](const std::string& text, std::size_t width) {
    std::size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return text + std::string(width > chars ? width - chars : 0, ' ');
  };
  std::string line = pad(figure, 48) + pad(measured, 36) + pad(goal, 12) + met;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::printf("%s\n", line.c_str());
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One figure's rounds through the edge and on its peer's road.
struct Throughput {
  std::vector<double> edge_mib_s;
  std::vector<double> peer_mib_s;
  std::vector<double> ratios;  // each round's own, edge / peer
};

struct Echoes {
  Latencies edge;
  Latencies direct;
};

class EdgeBench {
 public:
  EdgeBench(Options options, std::uint16_t bridge_port, fs::path folder)
      : options_(options), bridge_port_(bridge_port), folder_(std::move(folder)) {}

  int run() {
    const std::string load_before = load_average();
    const fs::path big = folder_ / "output.bin";
    std::fprintf(stderr, "writing the file cat prints (%zu MiB)...\n", options_.bytes / kMiB);
    const bench::Sum big_sum = bench::write_cat_file(big, options_.bytes).sum;

    EdgeDesktop::Setup setup;
    setup.bridge_url = "http://127.0.0.1:" + std::to_string(bridge_port_);
    setup.proxy_secret = bench::bridge::kBridgeSecret;
    // As many threads as the tunnel program's network has.
    setup.threads = quenda::tunnel::async::Pool::default_threads();
    EdgeDesktop desktop(setup);

    std::fprintf(stderr, "pairing %zu phones...\n", kPairings);
    std::vector<double> pairings;
    std::vector<double> handshakes;
    Paired paired;
    for (std::size_t i = 0; i < kPairings; ++i) {
      if (paired.phone) paired.phone->close();
      paired = pair_a_phone(desktop);
      pairings.push_back(paired.ms);
      handshakes.push_back(paired.handshake_ms);
    }
    Phone& handset = *paired.phone;
    const Throughput output = output_rounds(handset, paired.token, big, big_sum);
    const Echoes echoes = echo(handset, paired.token);
    const Throughput gets = get_rounds(desktop, handset);
    handset.close();

    std::printf("\n== bench/edge: cat of %zu MiB to a phone, through the edge over QUIC and straight to the bridge "
                "==\n",
                options_.bytes / kMiB);
    std::printf("(median of %zu rounds; load average %s before, %s after; other work on the machine moves every "
                "figure)\n",
                options_.rounds, load_before.c_str(), load_average().c_str());
    row("figure", "measured", "goal");
    std::sort(pairings.begin(), pairings.end());
    row(fmt("pairing, dial to the 200 of /pair (%zu phones)", kPairings),
        fmt("%.1f ms (%.1f – %.1f)", bench::median(pairings), pairings.front(), pairings.back()));
    row("  of it the QUIC handshake", fmt("%.1f ms", bench::median(handshakes)));
    row("phone output through the edge (QUIC)", fmt("%.1f MiB/s", bench::median(output.edge_mib_s)));
    row("phone output straight to the bridge (TCP)", fmt("%.1f MiB/s", bench::median(output.peer_mib_s)));
    const double ratio = bench::median(output.ratios);
    row("edge / direct, median of the rounds", fmt("%.2f×", ratio), "≥ 0.8×", verdict(ratio >= kGoalRatio));
    if (!echoes.edge.error.empty()) {
      row("1-byte echo", "not measured: " + echoes.edge.error);
    } else {
      const auto both = [](const Latencies& keys) { return fmt("%.3f ms / %.3f ms", keys.p50_ms, keys.p99_ms); };
      row("1-byte echo straight to the bridge, p50 / p99", both(echoes.direct));
      row("1-byte echo through the edge, p50 / p99", both(echoes.edge));
      row("  added by the edge, p50 / p99", fmt("%+.3f ms / %+.3f ms", echoes.edge.p50_ms - echoes.direct.p50_ms,
                                                 echoes.edge.p99_ms - echoes.direct.p99_ms));
    }
    row(fmt("GET of a %zu MiB static file through the edge", get_bytes() / kMiB),
        fmt("%.1f MiB/s", bench::median(gets.edge_mib_s)));
    row("  the same from a plain Beast server over TCP", fmt("%.1f MiB/s", bench::median(gets.peer_mib_s)));
    row("  edge / plain, median of the rounds", fmt("%.2f×", bench::median(gets.ratios)));
    std::printf("every stream checked against the file's bytes: %s\n", intact_ ? "intact" : "DAMAGED (see above)");
    return intact_ ? 0 : 1;
  }

 private:
  // `cat` of the file through the edge and straight to the bridge, a fresh terminal each time;
  // the rounds alternate which goes first.
  Throughput output_rounds(Phone& handset, const std::string& token, const fs::path& file, const bench::Sum& sum) {
    Throughput out;
    for (std::size_t round = 0; round < options_.rounds; ++round) {
      const bool edge_first = round % 2 == 0;
      std::fprintf(stderr, "round %zu of %zu: %s...\n", round + 1, options_.rounds,
                   edge_first ? "through the edge, then direct" : "direct, then through the edge");
      bench::StreamResult edge;
      if (edge_first) edge = cat_over(through_the_edge(handset, token), file);
      const bench::StreamResult direct = cat_over(straight_to_the_bridge(bridge_port_), file);
      if (!edge_first) edge = cat_over(through_the_edge(handset, token), file);
      check("edge", edge, sum);
      check("direct", direct, sum);
      out.edge_mib_s.push_back(edge.mib_per_s());
      out.peer_mib_s.push_back(direct.mib_per_s());
      out.ratios.push_back(bench::ratio(edge.mib_per_s(), direct.mib_per_s()));
      std::fprintf(stderr, "  MiB/s: edge %.1f, direct %.1f\n", edge.mib_per_s(), direct.mib_per_s());
    }
    return out;
  }

  // Single bytes typed into a terminal running `cat` on each road, the two taking turns.
  Echoes echo(Phone& handset, const std::string& token) {
    std::fprintf(stderr, "%zu keystrokes on each side, taking turns at a typist's pace...\n", options_.keys);
    Echoes out;
    try {
      PhoneTerminal edge(through_the_edge(handset, token));
      PhoneTerminal direct(straight_to_the_bridge(bridge_port_));
      edge.hand_to_cat();
      direct.hand_to_cat();
      std::vector<double> edge_samples;
      std::vector<double> direct_samples;
      const auto typed = [](PhoneTerminal& terminal, char key, std::vector<double>& samples) {
        std::this_thread::sleep_for(kKeyGap);
        samples.push_back(terminal.echo_ms(key));
      };
      for (std::size_t i = 0; i < options_.keys; ++i) {
        const char key = static_cast<char>('a' + i % 26);
        if (i % 2 == 0) typed(edge, key, edge_samples);
        typed(direct, key, direct_samples);
        if (i % 2 == 1) typed(edge, key, edge_samples);
      }
      out.edge = bench::bridge::percentiles(std::move(edge_samples));
      out.direct = bench::bridge::percentiles(std::move(direct_samples));
    } catch (const std::exception& e) {
      out.edge.error = e.what();
    }
    return out;
  }

  std::size_t get_bytes() const { return std::min(options_.bytes, kMostGetMiB * kMiB); }

  // A static file of the phone page's folder fetched with GET through the edge, against the same
  // file from the plain server.
  Throughput get_rounds(EdgeDesktop& desktop, Phone& handset) {
    std::fprintf(stderr, "GET of a %zu MiB file, edge and plain Beast...\n", get_bytes() / kMiB);
    const std::string file = pattern(get_bytes());
    const fs::path path = desktop.site.path() / "assets" / "bulk.bin";
    testing::write_file(path, file);
    PlainFileServer plain_server(path);
    tcp::socket plain_socket(desktop.pool.executor());
    Throughput out;
    const auto through_the_edge = [&] {
      const std::int64_t stream = handset.open_stream('D');
      const auto started = Clock::now();
      const auto reply =
          phone::exchange(handset, stream, phone::request_text("GET", "/assets/bulk.bin"), false, kPatience);
      out.edge_mib_s.push_back(mib_per_s(get_bytes(), seconds_since(started)));
      if (!reply || reply->status != 200 || reply->body != file) damaged("the file fetched through the edge");
      handset.send(stream, "", true);
    };
    const auto plain = [&] {
      const auto started = Clock::now();
      const std::string got = plain_get(plain_server.endpoint(), plain_socket);
      out.peer_mib_s.push_back(mib_per_s(get_bytes(), seconds_since(started)));
      if (got != file) damaged("the file fetched from the plain server");
    };
    for (std::size_t round = 0; round < options_.rounds; ++round) {
      if (round % 2 == 0) through_the_edge();
      plain();
      if (round % 2 == 1) through_the_edge();
      out.ratios.push_back(bench::ratio(out.edge_mib_s.back(), out.peer_mib_s.back()));
    }
    return out;
  }

  void check(const char* what, const bench::StreamResult& run, const bench::Sum& expected) {
    if (run.error.empty() && run.sum == expected && run.bytes == options_.bytes) return;
    std::fprintf(stderr, "bench/edge: the %s stream arrived damaged: %zu of %zu bytes%s%s%s\n", what, run.bytes,
                 options_.bytes, run.sum == expected ? "" : ", not the bytes that were written",
                 run.error.empty() ? "" : ": ", run.error.c_str());
    intact_ = false;
  }

  void damaged(const char* what) {
    std::fprintf(stderr, "bench/edge: %s arrived damaged\n", what);
    intact_ = false;
  }

  Options options_;
  std::uint16_t bridge_port_;
  fs::path folder_;
  bool intact_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "bench/edge: %s\n%s", e.what(), kUsage);
    return 2;
  }
  // The desktop side starts before this process has a thread, so the fork copies nothing running.
  int report[2];
  int control[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
    std::perror("bench/edge: pipe");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("bench/edge: fork");
    return 1;
  }
  if (child == 0) {
    ::close(report[0]);
    ::close(control[1]);
    std::_Exit(bench::bridge::run_desktop_side(report[1], control[0]));
  }
  ::close(report[1]);
  ::close(control[0]);

  int status = 1;
  char folder_pattern[] = "/tmp/quenda-bench-edge-XXXXXX";
  const char* folder = ::mkdtemp(folder_pattern);
  try {
    if (folder == nullptr) throw std::runtime_error("could not make a temporary folder");
    std::string line;
    for (char c; ::read(report[0], &c, 1) == 1 && c != '\n';) line += c;
    std::uint16_t bridge_port = 0;
    if (std::sscanf(line.c_str(), "%hu", &bridge_port) != 1) throw std::runtime_error("the desktop side did not start");
    status = EdgeBench(options, bridge_port, folder).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench/edge: %s\n", e.what());
    status = 1;
  }
  ::close(control[1]);
  int ended = 0;
  ::waitpid(child, &ended, 0);
  if (folder != nullptr) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::fflush(nullptr);
  // The edge's and the phones' threads may still be closing.
  std::_Exit(status);
}
