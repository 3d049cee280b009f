// bench/pty: how fast a session's output gets from the pseudo-terminal to its consumer, against
// the same `cat` read through node-pty; and how soon the shell answers Ctrl-C while a flood of
// output meets a slow consumer. Prints figures next to their goals and never fails on a time:
// only output that arrives damaged or incomplete fails the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../common/options.h"
#include "../ipc/process_stats.h"
#include "../ipc/terminal_bytes.h"
#include "peer.h"
#include "plain_read.h"
#include "stream_scan.h"
#include "workspace/terminal/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace terminal = quenda::terminal;

constexpr std::size_t kMiB = 1024 * 1024;
// The page acknowledges what it has written to its terminal once this much is pending.
constexpr std::uint64_t kAckAt = 32 * 1024;
// Longest wait for each stream to end and for each prompt. Running out is not a missed goal: a
// session stream that hits it is marked with an error, and a flood that hits it counts as
// unanswered.
constexpr std::chrono::seconds kPatience{300};

// The goals the terminal core is held to.
constexpr double kGoalRatio = 1.5;
// The four goals only choose between "met" and "MISSED" in `report`; the exit code does not depend
// on them. `report` spells the same limits out as text in its goal column, so a change here needs
// one there too.
constexpr double kGoalAnswerMs = 200.0;
// Against the plain read loop: the share of its throughput, and the most CPU per MiB beside its own.
constexpr double kGoalCeilingShare = 0.85;
constexpr double kGoalCeilingCpu = 1.5;

struct Options {
  std::size_t bytes = 256 * kMiB;
  std::chrono::seconds flood{10};
  double slow_mib_s = 16.0;  // how fast the flood's consumer takes output
};

constexpr const char* kUsage =
    "usage: pty [--mib N] [--flood-seconds N] [--slow-mibs N]\n"
    "  --mib N            MiB of the file cat prints through each pty (default 256)\n"
    "  --flood-seconds N  how long yes runs before Ctrl-C (default 10)\n"
    "  --slow-mibs N      MiB/s the flood's consumer takes (default 16)\n";

// Each flag except help takes the next argument as its value. Bad input throws
// std::invalid_argument, which `main` turns into the usage text and exit code 2. Help exits here,
// before a PtyBench exists, so no temporary folder is left behind.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Checked before the flag's name is, so an unknown flag in last place ends here as well; hence
    // the two-sided message.
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value, or is not an option of this benchmark");
    const char* value = argv[++i];
    // Clamped before the multiplication: `--mib 100000` becomes 65536 MiB, which is 2^36 bytes and
    // fits a 64-bit size_t.
    if (flag == "--mib") o.bytes = std::min<std::size_t>(bench::positive(flag, value), 65536) * kMiB;
    else if (flag == "--flood-seconds") o.flood = std::chrono::seconds(std::min<std::size_t>(bench::positive(flag, value), 600));
    else if (flag == "--slow-mibs") o.slow_mib_s = static_cast<double>(bench::positive(flag, value));
    else throw std::invalid_argument("unknown option " + flag);
  }
  return o;
}

// The session's consumer as the page is one: messages are taken off the pump's thread, handled
// on a thread of their own, and acknowledged once 32 KiB are pending. `handle` sees every byte
// message; with a rate, the consumer takes no more than that many bytes a second.
class PageLikeConsumer final : public host::Channel {
 public:
  using Handle = std::function<void(std::span<const std::uint8_t>)>;

  // A rate of 0 means no pacing: messages are handled as fast as `handle` returns.
  explicit PageLikeConsumer(Handle handle, double bytes_per_second = 0)
      : handle_(std::move(handle)), bytes_per_second_(bytes_per_second) {}
  ~PageLikeConsumer() override { stop(); }

  bool send_json(const host::Json&) override { return true; }
  // Copies the bytes and returns without waiting for the consumer. The queue has no limit of its
  // own, so the session learns of a slow consumer only through acknowledgements that come late.
  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(bytes.begin(), bytes.end());
    }
    wake_.notify_one();
    return true;
  }
  bool closed() const override { return false; }
  std::uint32_t id() const override { return 1; }

  // Starts taking messages; `acknowledge` is the session's.
  void start(std::function<void(std::uint64_t)> acknowledge) {
    // Set before the thread exists, so `consume` can read it without the lock. Messages sent
    // before `start` wait in the queue and are taken first.
    acknowledge_ = std::move(acknowledge);
    thread_ = std::thread([this] { consume(); });
  }
  // After this returns, neither `handle_` nor `acknowledge_` is called again, so whatever they
  // refer to may go away. Messages still queued are dropped. A second call, such as the
  // destructor's, finds no joinable thread and does nothing. It must not be called from the
  // consumer's own thread, which cannot join itself.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void consume() {
    std::uint64_t pending = 0;
    const auto started = Clock::now();
    double taken = 0;
    for (;;) {
      std::vector<std::uint8_t> message;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping wins over a queue that still holds messages, so `stop` waits for one message at
        // most, including its pacing sleep.
        if (stopping_) return;
        // Moved out under the lock and handled outside it, so a slow handler or the sleep below
        // does not hold up `send_bytes`.
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      handle_(message);
      if (bytes_per_second_ > 0) {
        taken += static_cast<double>(message.size());
        // The deadline comes from the total taken since the start, not from this message alone, so
        // late wake-ups do not add up. At 16 MiB/s, 8 MiB taken gives a deadline 0.5 s after the
        // start. Idle time counts as credit: after an idle second, the next 16 MiB pass without
        // sleeping.
        std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(taken / bytes_per_second_)));
      }
      pending += message.size();
      // The whole pending amount is acknowledged, not just the threshold: two messages of 20000
      // bytes give one acknowledgement of 40000. It follows the sleep, so acknowledgements keep
      // the consumer's pace. A last remainder under 32 KiB stays unacknowledged.
      if (pending >= kAckAt) {
        acknowledge_(pending);
        pending = 0;
      }
    }
  }

  Handle handle_;
  double bytes_per_second_;
  std::function<void(std::uint64_t)> acknowledge_;
  // Guards `queue_` and `stopping_`; the two callbacks run without it.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// The RSS figures are those of this whole process, so they include the consumer's queue.
// `rss_before_kib` stays 0 when no sample could be taken.
struct CatRun {
  bench::StreamResult stream;
  long rss_before_kib = 0;
  long rss_peak_kib = 0;
};

class PtyBench {
 public:
  explicit PtyBench(Options options) : options_(options) {
    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/quenda-bench-pty-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("could not make a temporary folder");
    folder_ = folder;
  }
  ~PtyBench() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Runs the measurements one after another, so they do not compete for the processor, and
  // compares the three cat streams with the one file written first. Answers the process's exit
  // code.
  int run() {
    const auto file = folder_ / "output.bin";
    std::fprintf(stderr, "writing %zu MiB of terminal output to a file...\n", options_.bytes / kMiB);
    const bench::CatFile expected = bench::write_cat_file(file, options_.bytes);

    std::fprintf(stderr, "cat read plainly from a pty...\n");
    const bench::StreamResult ceiling =
        bench::read_plainly(session_command(), kCols, kRows, bench::cat_command(file), kPlainReadBytes, kPatience);
    const bool ceiling_whole = intact("plain read", ceiling, ceiling.sum == expected.sum);

    std::fprintf(stderr, "cat through a session...\n");
    const CatRun ours = cat_in_session(file);
    const bool ours_intact = intact("session", ours.stream, ours.stream.sum == expected.sum);

    std::fprintf(stderr, "cat through node-pty...\n");
    const bench::PeerResult peer =
        bench::run_peer(kShell, folder_, kCols, kRows, bench::cat_command(file), kPatience);
    // A peer that could not run stops at the first test, so `intact` does not report it as
    // damaged.
    const bool peer_intact = peer.error.empty() && intact("node-pty", peer.stream, peer.stream.hash == expected.fnv);

    std::fprintf(stderr, "yes for %lld s with a slow consumer, then Ctrl-C...\n",
                 static_cast<long long>(options_.flood.count()));
    const Flood flood = flood_then_interrupt();

    report(ceiling, ours, peer, flood, expected, ceiling_whole, ours_intact, peer_intact);
    // A peer that did not run does not fail the run, but one whose stream arrived damaged does. So
    // does a Ctrl-C that brought no prompt within `kPatience`, however the times compare with
    // their goals.
    return ceiling_whole && ours_intact && (peer.error.empty() ? peer_intact : true) && flood.answered ? 0 : 1;
  }

 private:
  static constexpr const char* kShell = "/bin/bash";
  // Every pty of the run has this size: the session's, the plain loop's and node-pty's.
  static constexpr std::uint16_t kCols = 120;
  static constexpr std::uint16_t kRows = 40;
  // As much as a session's reader takes at a time.
  static constexpr std::size_t kPlainReadBytes = 64 * 1024;

  // Names bash outright, so the sessions and the plain loop start the same shell that node-pty is
  // given.
  static terminal::TerminalPrefs prefs() {
    terminal::TerminalPrefs prefs;
    prefs.shell = kShell;
    return prefs;
  }

  terminal::TerminalManager::Options manager_options() const {
    terminal::TerminalManager::Options o;
    o.home = folder_;
    o.prefs = &PtyBench::prefs;
    return o;
  }

  // The shell exactly as a session of `manager_options` starts it.
  terminal::PtyCommand session_command() const {
    const terminal::TerminalPrefs p = prefs();
    return terminal::build_terminal_command(terminal::Purpose::Session, p, terminal::resolve_default_shell(p),
                                            folder_, folder_);
  }

  // A session with `consumer` as its desktop consumer; answers its id.
  static std::uint32_t spawn(terminal::TerminalManager& manager, const std::shared_ptr<PageLikeConsumer>& consumer) {
    auto started = manager.spawn("", kCols, kRows, "bench", terminal::ViewOwner::desktop(), consumer);
    if (!started.ok()) throw std::runtime_error("the session did not start: " + started.error());
    const std::uint32_t id = started.value().id;
    // Starting comes after the spawn because the acknowledgement needs the session's id. The
    // callback holds the manager by reference, so the consumer must be stopped before the manager
    // goes.
    consumer->start([&manager, id](std::uint64_t bytes) {
      manager.acknowledge(id, terminal::ViewOwner::desktop(), bytes);
    });
    return id;
  }

  // Sends the text as it stands: a command line must bring its own newline.
  static void type(terminal::TerminalManager& manager, std::uint32_t id, const std::string& text) {
    auto written = manager.write_input(id, text, false);
    if (!written.ok()) throw std::runtime_error("typing into the session failed: " + written.error());
  }

  CatRun cat_in_session(const std::filesystem::path& file) {
    terminal::TerminalManager manager(manager_options());
    bench::StreamScan scan;
    auto consumer = std::make_shared<PageLikeConsumer>([&scan](std::span<const std::uint8_t> bytes) { scan.add(bytes); });
    CatRun run;
    // Taken with the manager built but no session started, so the growth to the peak covers the
    // session and its stream.
    if (auto s = bench::sample(getpid())) run.rss_before_kib = s->rss_kib;
    bench::PeakRss watch(getpid());
    const std::uint32_t id = spawn(manager, consumer);
    type(manager, id, bench::cat_command(file));
    const bool ended = scan.wait(kPatience);
    // Closed before the teardown, so memory used while shutting down does not count.
    run.rss_peak_kib = watch.finish();
    // Stopped first, so no thread still adds to `scan` when its result is read and no
    // acknowledgement reaches a session being killed.
    consumer->stop();
    manager.kill(id);
    manager.shut_down();
    run.stream = scan.result();
    // Makes `intact` reject the run whatever bytes and checksum came in.
    if (!ended) run.stream.error = "the end of the stream never arrived";
    return run;
  }

  struct Flood {
    bool answered = false;
    double answer_ms = 0;
    std::size_t bytes_before = 0;  // what the consumer took while yes ran
    std::size_t bytes_after = 0;   // what still came between Ctrl-C and the prompt
  };

  // `yes` into a consumer slower than it, then Ctrl-C; the time until the consumer sees the prompt.
  Flood flood_then_interrupt() {
    static constexpr std::string_view kPrompt = "QB-READY> ";
    terminal::TerminalManager manager(manager_options());
    std::mutex mutex;
    std::condition_variable seen;
    std::string tail;
    std::size_t taken = 0;
    int prompts = 0;
    auto consumer = std::make_shared<PageLikeConsumer>(
        [&](std::span<const std::uint8_t> bytes) {
          std::lock_guard lock(mutex);
          taken += bytes.size();
          tail.append(bytes.begin(), bytes.end());
          // Searches the kept tail together with the new bytes, so a prompt split across messages
          // is found: "QB-RE" at the end of one and "ADY> " at the start of the next count as one
          // prompt. Erasing through each match keeps it from being counted twice.
          for (std::size_t at = tail.find(kPrompt); at != std::string::npos; at = tail.find(kPrompt)) {
            ++prompts;
            tail.erase(0, at + kPrompt.size());
          }
          // Ten characters, the prompt's length, are enough to complete a split prompt, and the
          // tail does not grow with the flood.
          if (tail.size() > kPrompt.size()) tail.erase(0, tail.size() - kPrompt.size());
          seen.notify_all();
        },
        options_.slow_mib_s * kMiB);
    const std::uint32_t id = spawn(manager, consumer);
    Flood flood;
    // The prompt is quoted in two pieces so the echo of this line does not show it whole.
    type(manager, id, "PS1='QB''-READY> '\n");
    {
      std::unique_lock lock(mutex);
      // The first prompt proves that PS1 has taken effect; the count must then reach 2 for the one
      // after Ctrl-C. The predicate is tested before waiting, so a prompt that came earlier is not
      // missed.
      if (!seen.wait_for(lock, kPatience, [&] { return prompts >= 1; })) {
        throw std::runtime_error("the flood's shell never showed its prompt");
      }
    }
    type(manager, id, "yes\n");
    std::this_thread::sleep_for(options_.flood);
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = taken;
    }
    // Read before the keystroke is written, so the time spent writing it is part of the answer.
    const auto interrupted = Clock::now();
    type(manager, id, "\x03");
    {
      std::unique_lock lock(mutex);
      // The consumer takes messages in order, so the prompt is seen only after all output queued
      // ahead of it. While it is being paced at 16 MiB/s, a backlog of 1 MiB alone costs 62.5 ms
      // of the 200 ms goal.
      flood.answered = seen.wait_for(lock, kPatience, [&] { return prompts >= 2; });
      flood.answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - interrupted).count();
      flood.bytes_before = before;
      flood.bytes_after = taken - before;
    }
    // The handler uses this function's locals by reference, so its thread has to end before they
    // do.
    consumer->stop();
    manager.kill(id);
    manager.shut_down();
    return flood;
  }

  // `same`: the stream's checksum is the file's (our own readers' Sum, node-pty's FNV-1a).
  bool intact(const char* what, const bench::StreamResult& got, bool same) const {
    // The byte count is compared with the size asked for, so a stream cut short fails even if it
    // ended without an error.
    if (got.error.empty() && got.bytes == options_.bytes && same) return true;
    std::fprintf(stderr, "bench/pty: the %s stream arrived damaged: %zu of %zu bytes, not the file's checksum%s%s\n", what,
                 got.bytes, options_.bytes, got.error.empty() ? "" : ": ", got.error.c_str());
    return false;
  }

  static double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
  static std::string cpu(const bench::StreamResult& stream) {
    return fmt("%.2f ms per MiB (%.2f s)", stream.cpu_ms_per_mib(), stream.cpu_seconds);
  }
  static const char* verdict(bool met) { return met ? "met" : "MISSED"; }

  // The format is passed on at run time, so the caller must match conversions to argument types; a
  // std::string has to go in as `c_str()`. Text beyond 159 characters is cut off.
  static std::string fmt(const char* format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
  }

  // Columns padded by characters, not bytes: the goals hold "≥" and "≤".
  static void row(const std::string& figure, const std::string& measured, const std::string& goal = "",
                  const char* verdict = "") {
    const auto pad = [](const std::string& text, std::size_t width) {
      std::size_t chars = 0;
      // Skips UTF-8 continuation bytes: "≥ 85%" has 7 bytes but counts as 5 characters, so a width
      // of 14 adds 9 spaces.
      for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
      return text + std::string(width > chars ? width - chars : 0, ' ');
    };
    std::string line = pad(figure, 46) + pad(measured, 34) + pad(goal, 14) + verdict;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }

  void report(const bench::StreamResult& ceiling, const CatRun& ours, const bench::PeerResult& peer,
              const Flood& flood, const bench::CatFile& expected, bool ceiling_whole, bool ours_intact,
              bool peer_intact) const {
    const double ours_rate = ours.stream.mib_per_s();
    const double ceiling_rate = ceiling.mib_per_s();
    const auto share = [ceiling_rate](double rate) { return ceiling_rate > 0 ? 100.0 * rate / ceiling_rate : 0.0; };
    std::printf("\n== bench/pty: cat of %zu MiB in a session, from the pty to a consumer acknowledging at %llu KiB ==\n",
                options_.bytes / kMiB, static_cast<unsigned long long>(kAckAt / 1024));
    row("figure", "measured", "goal");
    // Only a ceiling that arrived whole serves as a yardstick; otherwise the rows comparing
    // against it are left out.
    if (ceiling_whole) {
      row("pty ceiling: one thread reading in a loop", fmt("%.1f MiB/s (%.2f s)", ceiling_rate, ceiling.seconds));
      row("  its CPU time", cpu(ceiling));
    } else {
      row("pty ceiling", "not measured: " + ceiling.error);
    }
    row("session throughput", fmt("%.1f MiB/s (%.2f s)", ours_rate, ours.stream.seconds));
    if (ceiling_whole) {
      row("  share of the ceiling", fmt("%.0f%%", share(ours_rate)), "≥ 85%",
          verdict(share(ours_rate) >= 100.0 * kGoalCeilingShare));
    }
    row("  this process's CPU time, all threads", cpu(ours.stream));
    if (ceiling_whole && ceiling.cpu_ms_per_mib() > 0) {
      const double cpu_ratio = ours.stream.cpu_ms_per_mib() / ceiling.cpu_ms_per_mib();
      row("  CPU per MiB against the ceiling's", fmt("%.2f×", cpu_ratio), "≤ 1.5×", verdict(cpu_ratio <= kGoalCeilingCpu));
    }
    row("  this process's RSS before, and its peak", fmt("%.1f MiB, %.1f MiB (%+.1f)", mib(ours.rss_before_kib),
                                                         mib(ours.rss_peak_kib), mib(ours.rss_peak_kib - ours.rss_before_kib)));
    if (peer.error.empty()) {
      // A peer rate of zero gives a ratio of 0, shown as missed, instead of a division by zero.
      const double ratio = peer.stream.mib_per_s() > 0 ? ours_rate / peer.stream.mib_per_s() : 0;
      row("node-pty throughput", fmt("%.1f MiB/s (%.2f s)", peer.stream.mib_per_s(), peer.stream.seconds));
      if (ceiling_whole) row("  share of the ceiling", fmt("%.0f%%", share(peer.stream.mib_per_s())));
      row("  node's CPU time", cpu(peer.stream));
      row("  node's peak RSS", fmt("%.1f MiB", mib(peer.max_rss_kib)));
      row("session / node-pty", fmt("%.2f×", ratio), "≥ 1.5×", verdict(ratio >= kGoalRatio));
      row("node-pty", peer.version);
    } else {
      row("node-pty", "not run: " + peer.error);
    }
    // Both tests are needed: after a timeout `answer_ms` holds the time waited, not an answer.
    row(fmt("Ctrl-C after %llds of yes, until the prompt", static_cast<long long>(options_.flood.count())),
        flood.answered ? fmt("%.1f ms", flood.answer_ms) : std::string("no prompt"), "≤ 200 ms",
        verdict(flood.answered && flood.answer_ms <= kGoalAnswerMs));
    row(fmt("  consumer at %.0f MiB/s: taken during yes", options_.slow_mib_s),
        fmt("%.1f MiB", static_cast<double>(flood.bytes_before) / kMiB));
    row("  still delivered after Ctrl-C", fmt("%.1f KiB", static_cast<double>(flood.bytes_after) / 1024));
    std::printf("checksum of the file (FNV-1a %08x for node-pty): plain loop %s, session %s, node-pty %s\n", expected.fnv,
                ceiling_whole ? "intact" : "DAMAGED", ours_intact ? "intact" : "DAMAGED",
                !peer.error.empty() ? "not run" : peer_intact ? "intact" : "DAMAGED");
  }

  Options options_;
  std::filesystem::path folder_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    PtyBench bench(parse_options(argc, argv));
    return bench.run();
  } catch (const std::invalid_argument& e) {
    // This handler must stand before the one for std::exception, its base class, which would
    // otherwise take bad options too and answer 1 without the usage text.
    std::fprintf(stderr, "bench/pty: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench/pty: %s\n", e.what());
    return 1;
  }
}
