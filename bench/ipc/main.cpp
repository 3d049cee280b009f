// bench/ipc: how fast terminal output reaches the page over the host's channel, measured against
// a loopback WebSocket into the same page; how long a command takes there and back; and whether
// the web process is back to its size a few seconds after the bytes stopped. Prints figures next
// to their goals and never fails on a time: only a stream that arrives damaged or incomplete fails
// the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../common/options.h"
#include "app/context.h"
#include "host/app.h"
#include "host/plugins/plugins.h"
#include "page_driver.h"
#include "process_stats.h"
#include "terminal_bytes.h"
#include "websocket_feed.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// A shorter stream is warmed up with whatever it has.
constexpr std::size_t kWarmUpBytes = 8 * kMiB;
constexpr int kWarmUpCalls = 200;
constexpr std::chrono::seconds kSettle{5};

// The goals the host layer is held to.
constexpr double kGoalChannelMiBs = 40.0;
// Channel throughput divided by WebSocket throughput, both taken from the same program run.
constexpr double kGoalRatio = 1.0;
constexpr double kGoalP99Ms = 2.0;
constexpr double kGoalRssGrowthMiB = 32.0;

struct Options {
  std::size_t bytes = 256 * kMiB;
  std::size_t message = 64 * 1024;
  int calls = 10000;
  std::size_t queue_bound = 4 * kMiB;  // native bytes waiting for the page before the producer holds back
  bool variants = false;               // also run the channel in smaller messages
};

constexpr const char* kUsage =
    "usage: ipc [--mib N] [--message BYTES] [--calls N] [--queue-bound BYTES] [--variants]\n"
    "  --mib N             MiB pushed through each path (default 256)\n"
    "  --message BYTES     size of one message to the page, at most 65536 (default 65536)\n"
    "  --calls N           measured command round trips (default 10000)\n"
    "  --queue-bound BYTES channel bytes queued natively before the producer waits (default 4194304)\n"
    "  --variants          also push the stream through the channel in smaller messages\n";

// Throws std::invalid_argument on bad input, which main answers with the usage text and status 2.
// A repeated option takes its last value.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (flag == "--variants") {
      o.variants = true;
      continue;
    }
    // This test runs before the name is looked at, so an unknown flag in last place ends here too;
    // hence the two-way wording.
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value, or is not an option of this benchmark");
    const char* value = argv[++i];
    if (flag == "--mib") o.bytes = bench::positive(flag, value) * kMiB;
    else if (flag == "--message") o.message = bench::positive(flag, value);
    else if (flag == "--calls") o.calls = static_cast<int>(std::min<std::size_t>(bench::positive(flag, value), 10'000'000));
    else if (flag == "--queue-bound") o.queue_bound = bench::positive(flag, value);
    else throw std::invalid_argument("unknown option " + flag);
  }
  // The limits are checked after the loop, on the final values. With --mib 256, bytes is
  // 268435456.
  if (o.bytes > 4096 * kMiB) throw std::invalid_argument("--mib is capped at 4096: the stream is held in memory whole");
  if (o.message > 64 * 1024) throw std::invalid_argument("--message is capped at 65536: larger messages make the web process grow");
  return o;
}

// What the page's checker reports after a stream.
// A variant of the channel run: in messages of which size.
struct Variant {
  const char* what;
  std::size_t message;
};

// The fields mirror the object that the page's result() returns; check compares them with what was
// sent.
struct Received {
  std::uint32_t hash = 0;
  std::size_t bytes = 0;
  std::size_t messages = 0;
  std::size_t largest = 0;
};

// One timed push of the stream into the page.
struct Run {
  std::size_t message = 0;
  double seconds = 0;
  Received received;
  double cpu_ui = 0, cpu_web = 0, cpu_network = 0;
  std::vector<bench::ThreadTime> busiest_ui, busiest_web;
  long rss_before_kib = 0, rss_after_kib = 0, rss_peak_kib = 0, rss_settled_kib = 0;
  std::size_t producer_waits = 0;
  double producer_wait_seconds = 0;

  // Counts the bytes that arrived, not those requested: 268435456 bytes in 4 s give 64 MiB/s. A
  // run with no duration gives 0 instead of a division by zero.
  double mib_per_s() const { return seconds > 0 ? static_cast<double>(received.bytes) / kMiB / seconds : 0; }
};

// Counts the web process's largest resident size while a run goes on.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      // A process that can't be read leaves the peak as it was. Growth that comes and goes between
      // two samples, 20 ms apart, is missed.
      if (auto s = bench::sample(pid_)) peak_ = std::max(peak_.load(), s->rss_kib);
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  // Joins the thread when a push throws and measured unwinds; destroying a joinable std::thread
  // would end the program.
  ~RssWatch() { finish(); }
  // Can be called twice: the joinable test lets the destructor follow an explicit call.
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  // Declared last because members are initialised in this order: the thread reads stop_ and peak_
  // as soon as it starts.
  std::thread thread_;
};

// Runs the whole benchmark on the main thread, apart from the producer thread that handle starts
// for a channel stream. The page's scripts are awaited on a running main loop, and that same loop
// brings the page's commands back into handle.
class IpcBench {
 public:
  // The stream is prepared before the app starts, since handle and the spans passed around refer
  // to it.
  explicit IpcBench(Options options) : options_(options) {
    std::fprintf(stderr, "preparing %zu MiB of terminal output...\n", options_.bytes / kMiB);
    stream_ = bench::terminal_bytes(options_.bytes);
    context_.emplace(quenda::appconfig::generated_context());
    host::Builder builder;
    builder.plugin(host::plugins::make_app())
        .plugin(host::plugins::make_event())
        .plugin(host::plugins::make_window())
        .plugin(host::plugins::make_dialog())
        .invoke_handler([this](host::Invoke call) { return handle(std::move(call)); });
    app_ = builder.build(context_->config);
    app_->start({});
  }

  ~IpcBench() {
    // Set before the join, so a producer held back by a lagging page leaves its wait instead of
    // blocking the shutdown.
    stopping_ = true;
    if (producer_.joinable()) producer_.join();
    // The app finishes on the main loop, so the loop has to be turned by hand until it reports
    // that it has exited.
    app_->exit(0);
    while (!app_->exited()) g_main_context_iteration(nullptr, TRUE);
  }

  // The order matters: the page must be loaded before its process is looked up, the checker must
  // be in place before a push, and both paths are warmed up before either is timed. The result
  // depends on intact streams, not on the goals.
  int run() {
    bench::wait_for_host_script(view(), 60s);
    install_checker();
    web_pid_ = web_process();
    if (auto s = bench::sample(web_pid_)) rss_at_load_kib_ = s->rss_kib;
    // The kernel keeps 15 characters of a process name, which is why the word is cut short.
    // Without such a process the pid is 0 and its CPU figure stays 0.
    network_pid_ = one_of(bench::descendants_named("WebKitNetworkPr"));

    std::fprintf(stderr, "command round trips...\n");
    // These results are dropped; the next call clears the recorded times.
    round_trips(kWarmUpCalls);
    const std::vector<double> trips = round_trips(options_.calls);

    std::fprintf(stderr, "warming up every path...\n");
    const std::span<const std::uint8_t> all(stream_);
    const std::span<const std::uint8_t> warm = all.first(std::min(kWarmUpBytes, all.size()));
    bench::WebSocketFeed feed;
    open_socket(feed.port());
    // A single & runs both warm-ups even if one arrives damaged, so that neither timed run starts
    // cold.
    bool intact = check("channel warm-up", push_channel(warm), warm) &
                  check("WebSocket warm-up", push_socket(feed, warm), warm);

    std::fprintf(stderr, "channel, %zu MiB...\n", all.size() / kMiB);
    Run channel = push_channel(all);
    intact &= check("channel", channel, all);
    // Waits out the settling time before the WebSocket run begins, so that run's starting size is
    // not taken while the channel's garbage is still fresh.
    channel.rss_settled_kib = settled_rss();
    std::fprintf(stderr, "WebSocket, %zu MiB...\n", all.size() / kMiB);
    Run socket = push_socket(feed, all);
    intact &= check("WebSocket", socket, all);
    socket.rss_settled_kib = settled_rss();
    // The same channel in smaller messages, to keep the message size measured against its variants.
    std::vector<std::pair<Variant, Run>> variants;
    if (options_.variants) {
      // handle refuses messages above options_.message, so the smaller size is capped by it. The
      // default 65536 gives 46080 here, while --message 16384 gives 16384, the same size as the
      // main run.
      const std::size_t small = std::min<std::size_t>(options_.message, 45 * 1024);
      const Variant tried[] = {{"smaller messages", small}};
      for (const Variant& variant : tried) {
        std::fprintf(stderr, "channel, %s, %zu MiB...\n", variant.what, all.size() / kMiB);
        Run run = push_channel(all, variant.message);
        intact &= check(variant.what, run, all);
        run.rss_settled_kib = settled_rss();
        variants.emplace_back(variant, run);
      }
    }
    // The one socket served both the warm-up and the timed run.
    close_socket();
    if (!feed.error().empty()) {
      std::fprintf(stderr, "bench/ipc: %s\n", feed.error().c_str());
      intact = false;
    }

    report(trips, channel, socket, variants, intact);
    return intact ? 0 : 1;
  }

 private:
  // ---- the program side of the page's calls (main thread, from a C callback: nothing throws out)

  bool handle(host::Invoke call) {
    if (call.command == "bench_ping") {
      // Stamped on arrival, before the answer goes out, so the gap to the next stamp covers a full
      // round trip.
      ping_times_.push_back(Clock::now());
      call.responder.resolve(nullptr);
      return true;
    }
    // False tells the caller that this command was not handled here.
    if (call.command != "bench_stream") return false;
    try {
      // A payload that is not JSON, a missing key or a value of the wrong type throws here or
      // below, and the catch turns it into a rejection the page can see.
      const auto& args = std::get<host::Json>(call.payload);
      host::ChannelRef channel = call.channel(args.at("onOutput"));
      if (!channel) {
        call.responder.reject("bench_stream: onOutput is not a channel of this page");
        return true;
      }
      const std::size_t offset = args.at("offset").get<std::size_t>();
      const std::size_t length = args.at("length").get<std::size_t>();
      const std::size_t message = args.at("message").get<std::size_t>();
      if (message == 0 || message > options_.message) {
        call.responder.reject("bench_stream: message size outside 1.." + std::to_string(options_.message));
        return true;
      }
      // Comparing with the remainder avoids a sum that could wrap. In a stream of 100 bytes,
      // offset 90 leaves 10, so length 20 is refused.
      if (offset > stream_.size() || length > stream_.size() - offset) {
        call.responder.reject("bench_stream: range outside the prepared stream");
        return true;
      }
      // Assigning over a joinable std::thread would end the program. The join also means the old
      // producer is done with the counters before they are reset.
      if (producer_.joinable()) producer_.join();
      producer_waits_ = 0;
      producer_wait_ = Clock::duration::zero();
      // The channel and responder are captured by copy because the thread outlives this call. The
      // bytes are only a view into stream_, which stays unchanged after construction.
      producer_ = std::thread([this, channel, bytes = std::span<const std::uint8_t>(stream_).subspan(offset, length),
                               message, responder = call.responder] { produce(channel, bytes, message, responder); });
    } catch (const std::exception& e) {
      call.responder.reject(std::string("bench_stream: ") + e.what());
    }
    return true;
  }

  // Feeds the channel as a terminal reader would, holding back while the page lags so the native
  // queue stays bounded.
  void produce(const host::ChannelRef& channel, std::span<const std::uint8_t> bytes, std::size_t message,
               const host::Responder& responder) {
    // The name shows up among the program's busiest threads in the report.
    pthread_setname_np(pthread_self(), "producer");
    for (std::size_t offset = 0; offset < bytes.size(); offset += message) {
      // The bound is tested before a send, so the queue can pass it by one message: at exactly
      // 4194304 bytes queued, another 65536 still go in.
      if (channel->queued_bytes() > options_.queue_bound) {
        const auto start = Clock::now();
        // Counts the times the producer was held back, not the polls inside the loop.
        ++producer_waits_;
        // A closed channel ends the wait too, since its queue may never drain; the send below then
        // decides how the stream ends.
        while (channel->queued_bytes() > options_.queue_bound && !channel->closed()) {
          if (stopping_) return responder.reject("the benchmark is ending");
          std::this_thread::sleep_for(100us);
        }
        producer_wait_ += Clock::now() - start;
      }
      // The last message carries the rest: 100 bytes in messages of 64 go out as 64 and 36.
      const std::size_t n = std::min(message, bytes.size() - offset);
      if (!channel->send_bytes(bytes.subspan(offset, n))) {
        responder.reject("the page's channel closed after " + std::to_string(offset) + " bytes");
        return;
      }
    }
    // The page stops waiting on this marker, not on the command's answer, so it has to follow the
    // last bytes on the same channel.
    if (!channel->send_json({{"type", "end"}})) return responder.reject("the page's channel closed before the end");
    responder.resolve(nullptr);
  }

  // ---- driving the page

  WebKitWebView* view() { return app_->window(quenda::appconfig::main_window_label)->web_view(); }

  Json page(const std::string& body, std::chrono::milliseconds limit = 60s) {
    return bench::run_in_page(view(), body, limit);
  }

  // The page's side of every stream: FNV-1a over the bytes in arrival order, and message counts.
  void install_checker() {
    // Math.imul keeps the product to 32 bits, as the native hash does. The final >>> 0 turns the
    // signed result into the unsigned number that received_from reads.
    page(R"(
      window.__benchCheck = () => {
        let hash = 2166136261, bytes = 0, messages = 0, largest = 0;
        return {
          add(m) {
            let h = hash;
            for (let i = 0; i < m.length; i++) h = Math.imul(h ^ m[i], 16777619);
            hash = h;
            bytes += m.length;
            messages++;
            if (m.length > largest) largest = m.length;
          },
          result() { return {hash: hash >>> 0, bytes, messages, largest}; },
        };
      };
      return true;)");
  }

  // Returns as many times as calls asked for: 200 calls send 201 pings, and 201 stamps leave 200
  // gaps.
  std::vector<double> round_trips(int calls) {
    ping_times_.clear();
    // Reserved up front so that recording a stamp doesn't reallocate in the middle of the
    // measurement.
    ping_times_.reserve(static_cast<std::size_t>(calls) + 1);
    // One call more than measured: each round trip is the time between two arrivals, which spans
    // the answer's way back, the page's turn and the next call's way in.
    page("for (let i = 0; i <= " + std::to_string(calls) +
             "; i++) await __QUENDA_HOST__.invoke('bench_ping', {}); return true;",
         600s);
    std::vector<double> ms;
    for (std::size_t i = 1; i < ping_times_.size(); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(ping_times_[i] - ping_times_[i - 1]).count());
    }
    return ms;
  }

  pid_t web_process() {
    const auto pids = bench::descendants_named("WebKitWebProces");
    // With several web processes there would be no telling which one holds the page, and the
    // memory and CPU figures could belong to another.
    if (pids.size() != 1) {
      throw std::runtime_error("expected one web process under this program, found " + std::to_string(pids.size()));
    }
    return pids.front();
  }

  // The web process's size once it has been left alone for a while: what it keeps, as against
  // garbage its collector has not got to yet.
  long settled_rss() {
    // Stays false, so loop_until runs for the full time while the main loop goes on serving the
    // page.
    bool never = false;
    bench::loop_until(never, kSettle);
    const auto s = bench::sample(web_pid_);
    return s ? s->rss_kib : 0;
  }

  static pid_t one_of(const std::vector<pid_t>& pids) { return pids.empty() ? 0 : pids.front(); }

  // Times `push` and notes what the processes spent and how the web process's size moved.
  template <class Push>
  Run measured(Push push) {
    // The first snapshots come before the clock starts and the last ones after it stops, so
    // reading them does not add to the wall time. If push throws, no figures are returned.
    Run run;
    const auto ui0 = bench::sample(getpid());
    const auto ui_threads = bench::thread_times(getpid());
    const auto web_threads = bench::thread_times(web_pid_);
    const auto web0 = bench::sample(web_pid_);
    const auto net0 = network_pid_ ? bench::sample(network_pid_) : std::nullopt;
    run.rss_before_kib = web0 ? web0->rss_kib : 0;
    RssWatch watch(web_pid_);
    const auto start = Clock::now();
    // Blocks until the page's answer is in; the main loop runs inside the push, so commands and
    // deliveries go on.
    run.received = push();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Stops the sampling thread before the closing snapshots are taken.
    run.rss_peak_kib = watch.finish();
    const auto ui1 = bench::sample(getpid());
    run.busiest_ui = bench::busiest_between(ui_threads, bench::thread_times(getpid()), 3);
    run.busiest_web = bench::busiest_between(web_threads, bench::thread_times(web_pid_), 3);
    const auto web1 = bench::sample(web_pid_);
    const auto net1 = network_pid_ ? bench::sample(network_pid_) : std::nullopt;
    run.rss_after_kib = web1 ? web1->rss_kib : 0;
    // A process needs both samples for a CPU figure; otherwise it stays 0.
    if (ui0 && ui1) run.cpu_ui = ui1->cpu_seconds - ui0->cpu_seconds;
    if (web0 && web1) run.cpu_web = web1->cpu_seconds - web0->cpu_seconds;
    if (net0 && net1) run.cpu_network = net1->cpu_seconds - net0->cpu_seconds;
    return run;
  }

  // Throws if the answer is not an object or lacks a field, which ends the benchmark with status 1
  // instead of reporting zeros.
  static Received received_from(const Json& r) {
    Received got;
    if (!r.is_object()) throw std::runtime_error("the page's checker answered " + r.dump());
    got.hash = r.at("hash").get<std::uint32_t>();
    got.bytes = r.at("bytes").get<std::size_t>();
    got.messages = r.at("messages").get<std::size_t>();
    got.largest = r.at("largest").get<std::size_t>();
    return got;
  }

  // A message size of 0 stands for the configured one. The page opens a channel and invokes
  // bench_stream, handle starts the producer, and the page answers with its checker's result once
  // the end marker arrives. Setting up the channel and the command's way in are part of the time.
  Run push_channel(std::span<const std::uint8_t> bytes, std::size_t message = 0) {
    if (message == 0) message = options_.message;
    // Works only for a span inside stream_: the page gets positions, not bytes, and passes them
    // back to handle, which cuts the same range again.
    const std::size_t offset = static_cast<std::size_t>(bytes.data() - stream_.data());
    Run run = measured([&] {
      return received_from(page(std::string(R"(
        const check = window.__benchCheck();
        let channel;
        await new Promise((resolve, reject) => {
          channel = __QUENDA_HOST__.createChannel((m) => {
            if (m instanceof Uint8Array) check.add(m);
            else if (m && m.type === 'end') resolve();
          });
          __QUENDA_HOST__.invoke('bench_stream', {onOutput: channel, message: )") + std::to_string(message) + ", offset: " +
                                 std::to_string(offset) + ", length: " + std::to_string(bytes.size()) + R"(})
            .catch((e) => reject(new Error('the stream failed: ' + JSON.stringify(e))));
        });
        channel.dispose();
        return check.result();)",
                                 600s));
    });
    // The page can answer on the end marker while the producer is still returning. The join makes
    // its plain wait time readable here.
    if (producer_.joinable()) producer_.join();
    // Has to be set before check, which divides by it.
    run.message = message;
    run.producer_waits = producer_waits_;
    run.producer_wait_seconds = std::chrono::duration<double>(producer_wait_).count();
    return run;
  }

  void open_socket(std::uint16_t port) {
    const std::string address = "ws://127.0.0.1:" + std::to_string(port);
    // Binary messages come as Blobs by default, which would have to be read asynchronously; array
    // buffers can be hashed on arrival. The socket is kept on window for push_socket and
    // close_socket.
    page("const ws = new WebSocket('" + address + R"(');
      ws.binaryType = 'arraybuffer';
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error('the WebSocket to )" + address + R"( failed'));
      });
      window.__benchSocket = ws;
      return true;)",
         30s);
  }

  Run push_socket(bench::WebSocketFeed& feed, std::span<const std::uint8_t> bytes) {
    // Must come before the page sends go, its signal that it is ready for the stream.
    feed.set_stream(bytes, options_.message);
    // The handlers are set before go is sent, so no early message is lost. A close in mid-stream
    // rejects at once instead of waiting out the time limit, and both handlers are cleared at the
    // end so that closing the socket later doesn't reach this run.
    Run run = measured([&] {
      return received_from(page(R"(
        const ws = window.__benchSocket;
        const check = window.__benchCheck();
        await new Promise((resolve, reject) => {
          ws.onmessage = (e) => {
            if (typeof e.data !== 'string') check.add(new Uint8Array(e.data));
            else if (e.data === 'end') resolve();
          };
          ws.onclose = () => reject(new Error('the WebSocket closed mid-stream'));
          ws.send('go');
        });
        ws.onmessage = ws.onclose = null;
        return check.result();)",
                                600s));
    });
    run.message = options_.message;
    return run;
  }

  void close_socket() {
    page("window.__benchSocket.close(); delete window.__benchSocket; return true;");
  }

  // The hash covers content and order, while the count and the largest size show messages that
  // were split or merged on the way.
  bool check(const char* what, const Run& run, std::span<const std::uint8_t> sent) {
    const std::uint32_t expected = bench::fnv1a(sent);
    // Rounds up for a short last message: 268435456 bytes in messages of 46080 make 5826, the last
    // one holding 19456.
    const std::size_t messages = (sent.size() + run.message - 1) / run.message;
    const Received& got = run.received;
    if (got.bytes == sent.size() && got.hash == expected && got.messages == messages && got.largest <= run.message) {
      return true;
    }
    std::fprintf(stderr,
                 "bench/ipc: the %s stream arrived damaged: %zu of %zu bytes, %zu of %zu messages (largest %zu), "
                 "FNV-1a %08x where %08x was sent\n",
                 what, got.bytes, sent.size(), got.messages, messages, got.largest, got.hash, expected);
    return false;
  }

  // ---- the figures

  static double percentile(std::vector<double> values, double p) {
    // Sorts its own copy, so the caller's times keep their order. No values give 0.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank without interpolating: for 10000 values and p 0.99, 9899.01 + 0.5
    // is cut to index 9899.
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
  }

  // Affects the printed word alone; a missed goal leaves the exit status as it is.
  static const char* verdict(bool met) { return met ? "met" : "MISSED"; }
  static double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

  // Columns padded by characters, not bytes: the goals hold "≥" and "≤".
  static void row(const std::string& figure, const std::string& measured, const std::string& goal = "",
                  const char* verdict = "") {
    const auto pad = [](const std::string& text, std::size_t width) {
      std::size_t chars = 0;
      // Skips UTF-8 continuation bytes, so the three bytes of "≥" count as one character. Text
      // wider than its column is kept whole.
      for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
      return text + std::string(width > chars ? width - chars : 0, ' ');
    };
    std::string line = pad(figure, 52) + pad(measured, 30) + pad(goal, 14) + verdict;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }

  void report(const std::vector<double>& trips, const Run& channel, const Run& socket,
              const std::vector<std::pair<Variant, Run>>& variants, bool intact) {
    const double median = percentile(trips, 0.5);
    const double p99 = percentile(trips, 0.99);
    // Without a WebSocket figure the ratio is 0, which reads as a missed goal.
    const double ratio = socket.mib_per_s() > 0 ? channel.mib_per_s() / socket.mib_per_s() : 0;
    // The goal is the web process's memory once the channel has been idle a while: right after
    // the run it still holds what the collector has not reached yet.
    const double settled_growth = mib(channel.rss_settled_kib - channel.rss_before_kib);
    const std::string calls = std::to_string(trips.size());

    std::printf("\n== bench/ipc: %zu MiB of terminal output into the page, %zu-byte messages, WebKitGTK %u.%u.%u ==\n",
                stream_.size() / kMiB, options_.message, webkit_get_major_version(), webkit_get_minor_version(),
                webkit_get_micro_version());
    row("figure", "measured", "goal");
    // The goal texts in these rows are written out by hand, so a change to a kGoal constant needs
    // the same change here.
    row("channel throughput", fmt("%.1f MiB/s (%.2f s)", channel.mib_per_s(), channel.seconds), "≥ 40 MiB/s",
        verdict(channel.mib_per_s() >= kGoalChannelMiBs));
    row("WebSocket throughput", fmt("%.1f MiB/s (%.2f s)", socket.mib_per_s(), socket.seconds));
    row("channel / WebSocket", fmt("%.2f×", ratio), "≥ 1.0×", verdict(ratio >= kGoalRatio));
    row("round trip, median of " + calls, fmt("%.3f ms", median));
    row("round trip, p99 of " + calls, fmt("%.3f ms", p99), "≤ 2 ms", verdict(p99 <= kGoalP99Ms));
    row("web process RSS at page load", fmt("%.1f MiB", mib(rss_at_load_kib_)));
    row("web process RSS before channel", fmt("%.1f MiB", mib(channel.rss_before_kib)));
    row("web process RSS after channel",
        fmt("%.1f MiB (%+.1f)", mib(channel.rss_after_kib), mib(channel.rss_after_kib - channel.rss_before_kib)));
    row("  peak while the channel ran", fmt("%.1f MiB", mib(channel.rss_peak_kib)));
    row(fmt("  %lld s after the channel", static_cast<long long>(kSettle.count())),
        fmt("%.1f MiB (%+.1f)", mib(channel.rss_settled_kib), settled_growth), "≤ +32 MiB",
        verdict(settled_growth <= kGoalRssGrowthMiB));
    row("web process RSS after WebSocket",
        fmt("%.1f MiB (%+.1f)", mib(socket.rss_after_kib), mib(socket.rss_after_kib - socket.rss_before_kib)));
    row("  peak while the WebSocket ran", fmt("%.1f MiB", mib(socket.rss_peak_kib)));
    row(fmt("  %lld s after the WebSocket", static_cast<long long>(kSettle.count())),
        fmt("%.1f MiB (%+.1f)", mib(socket.rss_settled_kib), mib(socket.rss_settled_kib - socket.rss_before_kib)));
    if (!variants.empty()) {
      std::printf("the channel with one change each (throughput, against the WebSocket, RSS):\n");
    }
    for (const auto& [variant, run] : variants) {
      row(fmt("  %s, %zu-byte messages", variant.what, run.message),
          fmt("%.1f MiB/s, %.2f×, %+.1f MiB", run.mib_per_s(), run.mib_per_s() / socket.mib_per_s(),
              mib(run.rss_after_kib - run.rss_before_kib)));
      // The 5 s in this label is also fixed text and has to follow kSettle.
      row("    peak while it ran, and 5 s after",
          fmt("%.1f MiB, %+.1f MiB", mib(run.rss_peak_kib), mib(run.rss_settled_kib - run.rss_before_kib)));
    }
    std::printf("where the time went (CPU seconds over the run, and as a share of its wall time):\n");
    std::vector<std::pair<std::string, const Run*>> runs = {{"channel", &channel}, {"WebSocket", &socket}};
    // Keeps pointers into variants, which is not modified while they are in use.
    for (const auto& [variant, run] : variants) runs.emplace_back(variant.what, &run);
    for (const auto& [name, run] : runs) {
      // The share is of one core's time, so several busy threads can pass 100%: 6 s of CPU over a
      // 4 s run is 150%.
      const auto share = [run](double cpu) { return fmt("%.2f s (%.0f%%)", cpu, 100 * cpu / run->seconds); };
      const auto threads = [&share](const std::vector<bench::ThreadTime>& busiest) {
        std::string text;
        for (const auto& t : busiest) {
          text += (text.empty() ? "" : ", ") + t.name + " " + share(t.cpu_seconds);
          // Skipped for a thread that spent nothing, which would otherwise divide by zero.
          if (t.cpu_seconds > 0) text += fmt(" %.0f%% in the kernel", 100 * t.system_seconds / t.cpu_seconds);
        }
        return text;
      };
      std::printf("  %s: program %s, web process %s, network process %s\n", name.c_str(),
                  share(run->cpu_ui).c_str(), share(run->cpu_web).c_str(), share(run->cpu_network).c_str());
      std::printf("    busiest threads of the program: %s\n", threads(run->busiest_ui).c_str());
      std::printf("    busiest threads of the web process: %s\n", threads(run->busiest_web).c_str());
    }
    // These are the waits of the full channel run; those of the warm-up and the variants are not
    // printed.
    std::printf("  the channel's producer held back %zu times, %.2f s in all, over %zu queued bytes\n",
                channel.producer_waits, channel.producer_wait_seconds, options_.queue_bound);
    // The count covers the timed runs, two or, with --variants, three. The verdict also takes in
    // the warm-ups and any error of the feed.
    std::printf("verified in the page: %zu runs of %zu bytes each, FNV-1a %08x: %s\n", runs.size(), stream_.size(),
                bench::fnv1a(stream_),
                intact ? "intact" : "DAMAGED");
  }

  static std::string fmt(const char* format, auto... values) {
    // Longer text is cut to 127 characters. The values go through C varargs, so they must match
    // the format, and strings are passed as char pointers.
    char text[128];
    std::snprintf(text, sizeof text, format, values...);
    return text;
  }

  Options options_;
  // Must not be resized after construction: the producer and the pushes hold spans into it.
  std::vector<std::uint8_t> stream_;
  // Declared before app_, so it is destroyed after the app that was built from its config.
  std::optional<quenda::appconfig::ApplicationContext> context_;
  std::shared_ptr<host::App> app_;
  pid_t web_pid_ = 0;
  pid_t network_pid_ = 0;
  long rss_at_load_kib_ = 0;
  std::vector<Clock::time_point> ping_times_;
  std::thread producer_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> producer_waits_{0};
  // Not atomic: the producer writes it, and the main thread touches it only after joining that
  // thread.
  Clock::duration producer_wait_{};
};

}  // namespace

int main(int argc, char** argv) {
  // std::invalid_argument is caught first because it is also a std::exception. It gives status 2
  // with the usage; other failures give 1.
  try {
    IpcBench bench(parse_options(argc, argv));
    return bench.run();
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "bench/ipc: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench/ipc: %s\n", e.what());
    return 1;
  }
}
