// bench/bridge: terminal output to phones over the desktop's loopback bridge. In the same run:
//   - `cat` of a large file to one phone, acknowledging every 32 KiB with pty_ack, against the
//     same `cat` served by a plain Beast WebSocket server over the same terminals (the peer), and
//     the same bytes written by a plain Beast WebSocket from memory (the transport's ceiling);
//     then 8 phones on 8 terminals, through both;
//   - the keystroke round trip: single-byte pty_writes, each timed to its echo on the channel,
//     beside a direct write to a pty master and its echo;
//   - 50 phones at once against the bridge's 8, then generations of 8 until every phone has
//     flooded a terminal, with the desktop side's memory after each generation.
// The desktop side runs in a process of its own, so its memory is measured apart from the
// phones'. Prints figures next to their goals and never fails on a time: only output that
// arrives damaged or incomplete fails the run.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/options.h"
#include "../common/peer.h"
#include "../ipc/process_stats.h"
#include "../ipc/terminal_bytes.h"
#include "../pty/stream_scan.h"
#include "desktop_side.h"
#include "phone_terminal.h"
#include "support/phone.h"
#include "support/waiting_channel.h"
#include "workspace/terminal/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using bench::bridge::kAckAt;
using bench::bridge::kPatience;
using bench::bridge::Latencies;
using bench::bridge::PhoneTerminal;
using bench::bridge::Server;
using bench::bridge::loopback_phone;
using bench::bridge::percentiles;
using quenda::testing::Phone;
using quenda::testing::PhoneMessage;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPhonesAtOnce = 8;  // what the bridge serves together

// The goals the bridge is held to.
constexpr double kGoalRatio = 0.8;
constexpr double kGoalKeyP99SlackMs = 10.0;
constexpr double kGoalGenerationDriftMiB = 16.0;
// What the bridge's own limits allow the desktop side to hold for phones: 8 full queues of 32 MiB
// and 8 terminal rings of 256 KiB.
constexpr double kLimitsMiB = 8 * 32.0 + 8 * 0.25;

struct Options {
  std::size_t bytes = 256 * kMiB;
  std::size_t keys = 2000;
  std::size_t phones = 50;
  std::size_t flood_bytes = 16 * kMiB;
  std::size_t rounds = 3;
};

constexpr const char* kUsage =
    "usage: bridge [--mib N] [--keys N] [--phones N] [--flood-mib N] [--rounds N]\n"
    "  --mib N        MiB of the file cat prints to one phone (default 256); 8 phones print an eighth each\n"
    "  --keys N       keystrokes timed to their echo (default 2000)\n"
    "  --phones N     phones that try at once, then flood a terminal 8 at a time (default 50)\n"
    "  --flood-mib N  MiB each of those phones takes from its terminal (default 16)\n"
    "  --rounds N     runs of each throughput figure; the median is shown (default 3)\n";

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
    else if (flag == "--keys") o.keys = std::min<std::size_t>(bench::positive(flag, value), 100000);
    else if (flag == "--phones") o.phones = std::min<std::size_t>(bench::positive(flag, value), 1000);
    else if (flag == "--flood-mib") o.flood_bytes = std::min<std::size_t>(bench::positive(flag, value), 4096) * kMiB;
    else if (flag == "--rounds") o.rounds = std::min<std::size_t>(bench::positive(flag, value), 20);
    else throw std::invalid_argument("unknown option " + flag);
  }
  return o;
}

std::span<const std::uint8_t> payload_of(const PhoneMessage& message) {
  if (message.data.size() < 4) return {};
  return {reinterpret_cast<const std::uint8_t*>(message.data.data()) + 4, message.data.size() - 4};
}

// The desktop side's CPU time and memory, read from outside.
class DesktopProcess {
 public:
  explicit DesktopProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  double cpu_seconds() const { return sample().cpu_seconds; }
  long rss_kib() const { return sample().rss_kib; }

 private:
  bench::ProcessSample sample() const { return bench::sample(pid_).value_or(bench::ProcessSample{}); }
  pid_t pid_;
};

struct Throughput {
  bench::StreamResult stream;  // bytes, hash and time as the phones saw them
  double desktop_cpu_seconds = 0;
  std::size_t phones = 1;
};

double mib_per_s(std::size_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / static_cast<double>(kMiB) / seconds : 0;
}

// `cat` of `file` on one phone.
Throughput cat_on_one_phone(std::uint16_t port, Server server, const fs::path& file, const DesktopProcess& desktop) {
  PhoneTerminal terminal(loopback_phone(port, server));
  bench::StreamScan scan;
  const double cpu_before = desktop.cpu_seconds();
  terminal.type(bench::cat_command(file));
  terminal.read_into(scan);
  return {scan.result(), desktop.cpu_seconds() - cpu_before, 1};
}

// `cat` of `file` on 8 phones at once, each on a terminal of its own; one stream whose bytes are
// all the phones' and whose time runs from the first cat typed to the last closing mark. The
// hash is the first phone's; every phone's must match it.
Throughput cat_on_eight_phones(std::uint16_t port, Server server, const fs::path& file, const DesktopProcess& desktop) {
  std::vector<std::unique_ptr<PhoneTerminal>> terminals;
  for (std::size_t i = 0; i < kPhonesAtOnce; ++i) {
    terminals.push_back(std::make_unique<PhoneTerminal>(loopback_phone(port, server)));
  }
  std::vector<bench::StreamScan> scans(kPhonesAtOnce);
  std::vector<std::string> errors(kPhonesAtOnce);
  const double cpu_before = desktop.cpu_seconds();
  const auto started = Clock::now();
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kPhonesAtOnce; ++i) {
    readers.emplace_back([&, i] {
      try {
        terminals[i]->type(bench::cat_command(file));
        terminals[i]->read_into(scans[i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  Throughput all;
  all.stream.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  all.desktop_cpu_seconds = desktop.cpu_seconds() - cpu_before;
  all.phones = kPhonesAtOnce;
  all.stream.sum = scans[0].result().sum;
  for (std::size_t i = 0; i < kPhonesAtOnce; ++i) {
    const bench::StreamResult one = scans[i].result();
    all.stream.bytes += one.bytes;
    if (!errors[i].empty()) all.stream.error = errors[i];
    if (one.sum != all.stream.sum) all.stream.error = "the phones got different bytes";
  }
  return all;
}

// The same bytes as `cat` of a file of `bytes`, from the ceiling's memory.
Throughput ceiling(std::uint16_t port, std::size_t bytes, const DesktopProcess& desktop) {
  Phone phone(port, quenda::testing::PhoneOptions{"/", {}});
  bench::StreamScan scan;
  const double cpu_before = desktop.cpu_seconds();
  phone.send_text(std::to_string(bytes));
  while (!scan.wait(0ms)) {
    auto message = phone.next(kPatience);
    if (!message || message->kind != PhoneMessage::Kind::binary) {
      Throughput failed;
      failed.stream.error = "the ceiling's stream ended early";
      return failed;
    }
    scan.add(payload_of(*message));
  }
  return {scan.result(), desktop.cpu_seconds() - cpu_before, 1};
}

// The run of median speed among `runs`.
Throughput median_run(std::vector<Throughput> runs) {
  for (const Throughput& run : runs) {
    if (!run.stream.error.empty()) return run;
  }
  std::sort(runs.begin(), runs.end(), [](const Throughput& a, const Throughput& b) {
    return mib_per_s(a.stream.bytes, a.stream.seconds) < mib_per_s(b.stream.bytes, b.stream.seconds);
  });
  return runs[runs.size() / 2];
}

// The median of the rounds' own ratios of `ours` to `theirs`: each round runs the two one right
// after the other, so a load that comes and goes moves both sides of one ratio alike.
double median_ratio(const std::vector<Throughput>& ours, const std::vector<Throughput>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    const double their_speed = mib_per_s(theirs[i].stream.bytes, theirs[i].stream.seconds);
    ratios.push_back(their_speed > 0 ? mib_per_s(ours[i].stream.bytes, ours[i].stream.seconds) / their_speed : 0);
  }
  return bench::median(std::move(ratios));
}

// Single bytes written through a server, each timed to its echo on the phone's channel. The
// shell hands its terminal to `cat`, so the echo is the terminal's own, as in the direct run.
Latencies keystrokes_over(std::uint16_t port, Server server, std::size_t keys) {
  PhoneTerminal terminal(loopback_phone(port, server));
  terminal.hand_to_cat();
  std::vector<double> samples;
  for (std::size_t i = 0; i < keys; ++i) samples.push_back(terminal.echo_ms(static_cast<char>('a' + i % 26)));
  return percentiles(std::move(samples));
}

// The same keystrokes written straight into a terminal session of this process, each timed to its
// echo on the session's channel: the session's own share of the round trip, without any socket.
Latencies keystrokes_in_a_session(std::size_t keys) {
  quenda::terminal::TerminalManager::Options options;
  options.home = fs::temp_directory_path();
  options.prefs = [] {
    quenda::terminal::TerminalPrefs prefs;
    prefs.shell = "/bin/bash";
    return prefs;
  };
  quenda::terminal::TerminalManager manager(std::move(options));
  auto channel = std::make_shared<quenda::testing::WaitingChannel>();
  auto spawned = manager.spawn("", 120, 40, "", quenda::terminal::ViewOwner::desktop(), channel);
  if (!spawned.ok()) return {0, 0, "the session did not start: " + spawned.error()};
  const std::uint32_t id = spawned.value().id;
  manager.write_input(id, "stty -icanon; printf 'R''EADY\\n'; exec cat >/dev/null\n", false);
  Latencies out;
  if (!channel->wait_for("READY\r\n", kPatience)) {
    out.error = "the session's shell never got ready";
  } else {
    // The echoes stay far below what the session lets a consumer leave unacknowledged.
    std::vector<double> samples;
    for (std::size_t i = 0; i < keys; ++i) {
      const char key = static_cast<char>('a' + i % 26);
      const auto sent = Clock::now();
      manager.write_input(id, std::string(1, key), false);
      if (!channel->wait_for(std::string(1, key), kPatience)) {
        out.error = "the session stopped echoing";
        break;
      }
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    if (out.error.empty()) out = percentiles(std::move(samples));
  }
  manager.kill(id);
  manager.shut_down();
  return out;
}

// The same bytes written to a pty master and read back as the terminal echoes them.
Latencies keystrokes_on_a_pty(std::size_t keys) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {0, 0, "openpty failed"};
  termios mode{};
  ::tcgetattr(slave, &mode);
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  ::tcsetattr(slave, TCSANOW, &mode);
  std::vector<double> samples;
  char buffer[256];
  for (std::size_t i = 0; i < keys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto sent = Clock::now();
    if (::write(master, &key, 1) != 1) break;
    for (bool echoed = false; !echoed;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      echoed = std::find(buffer, buffer + n, key) != buffer + n;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    // What the terminal's reader would take, so its input never fills.
    (void)::read(slave, buffer, sizeof buffer);
  }
  ::close(slave);
  ::close(master);
  if (samples.size() != keys) return {0, 0, "the pty stopped echoing"};
  return percentiles(std::move(samples));
}

struct Crowd {
  std::size_t served = 0;
  std::size_t refused_empty = 0;  // closed without a byte
  std::size_t other = 0;
  std::vector<double> rss_after_generation_mib;
  double rss_before_mib = 0;
  double peak_mib = 0;
  std::string error;
};

// `phones` connections at once; then generations of 8 phones, each flooding a terminal of its own
// with `cat` of `file` and reading it to the end.
Crowd crowd(std::uint16_t port, std::size_t phones, const fs::path& file, const bench::Sum& expected,
            const DesktopProcess& desktop) {
  Crowd out;
  out.rss_before_mib = static_cast<double>(desktop.rss_kib()) / 1024.0;
  bench::PeakRss peak(desktop.pid());
  // The phones of the figures before have closed; the bridge frees their places a moment later.
  std::this_thread::sleep_for(500ms);
  {
    const std::string upgrade = quenda::testing::upgrade_request(
        "/pty", {{"Authorization", std::string("Bearer ") + bench::bridge::kBridgeSecret}});
    std::vector<std::unique_ptr<quenda::testing::RawConnection>> connections;
    for (std::size_t i = 0; i < phones; ++i) connections.push_back(std::make_unique<quenda::testing::RawConnection>(port));
    std::vector<std::optional<std::string>> answers(phones);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < phones; ++i) {
      readers.emplace_back([&, i] {
        try {
          connections[i]->send(upgrade);
        } catch (const std::runtime_error&) {
          // Closed before the request went out: refused too.
        }
        answers[i] = connections[i]->read_until_closed(30s);
      });
    }
    for (std::thread& reader : readers) reader.join();
    for (const auto& answer : answers) {
      if (answer && answer->empty()) ++out.refused_empty;
      else if (answer && answer->starts_with("HTTP/1.1 101")) ++out.served;
      else ++out.other;
    }
  }
  for (std::size_t done = 0; done < phones;) {
    const std::size_t generation = std::min(kPhonesAtOnce, phones - done);
    std::vector<std::thread> floods;
    std::vector<std::string> errors(generation);
    for (std::size_t i = 0; i < generation; ++i) {
      floods.emplace_back([&, i] {
        try {
          PhoneTerminal terminal(loopback_phone(port, Server::bridge));
          bench::StreamScan scan;
          terminal.type(bench::cat_command(file));
          terminal.read_into(scan);
          if (scan.result().sum != expected) errors[i] = "a flood arrived damaged";
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (std::thread& flood : floods) flood.join();
    for (const std::string& error : errors) {
      if (!error.empty()) out.error = error;
    }
    done += generation;
    out.rss_after_generation_mib.push_back(static_cast<double>(desktop.rss_kib()) / 1024.0);
  }
  out.peak_mib = static_cast<double>(peak.finish()) / 1024.0;
  return out;
}

std::string fmt(const char* format, auto... values) {
  char text[200];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Columns padded by characters, not bytes: the goals hold "≥" and "≤".
void row(const std::string& figure, const std::string& measured, const std::string& goal = "", const char* met = "") {
  const auto pad = [](const std::string& text, std::size_t width) {
    std::size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return text + std::string(width > chars ? width - chars : 0, ' ');
  };
  std::string line = pad(figure, 48) + pad(measured, 40) + pad(goal, 16) + met;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::printf("%s\n", line.c_str());
}

std::string rate(const Throughput& run) {
  return fmt("%.1f MiB/s (%.2f s)", mib_per_s(run.stream.bytes, run.stream.seconds), run.stream.seconds);
}

std::string cpu(const Throughput& run) {
  const double mib = static_cast<double>(run.stream.bytes) / static_cast<double>(kMiB);
  return fmt("%.2f ms per MiB", mib > 0 ? run.desktop_cpu_seconds * 1000.0 / mib : 0.0);
}

bool intact(const char* what, const Throughput& run, const bench::Sum& expected, std::size_t bytes) {
  if (run.stream.error.empty() && run.stream.sum == expected && run.stream.bytes == bytes) return true;
  std::fprintf(stderr, "bench/bridge: the %s stream arrived damaged: %zu of %zu bytes%s%s%s\n", what,
               run.stream.bytes, bytes, run.stream.sum == expected ? "" : ", not the bytes that were written",
               run.stream.error.empty() ? "" : ": ", run.stream.error.c_str());
  return false;
}

class BridgeBench {
 public:
  BridgeBench(Options options, const DesktopProcess& desktop, bench::bridge::Ports ports, fs::path folder)
      : options_(options), desktop_(desktop), ports_(ports), folder_(std::move(folder)) {}

  int run() {
    const fs::path big = folder_ / "output.bin";
    const fs::path eighth = folder_ / "eighth.bin";
    const fs::path flood = folder_ / "flood.bin";
    std::fprintf(stderr, "writing the files cat prints (%zu MiB, an eighth of it, %zu MiB)...\n", options_.bytes / kMiB,
                 options_.flood_bytes / kMiB);
    const bench::Sum big_sum = bench::write_cat_file(big, options_.bytes).sum;
    const bench::Sum eighth_sum = bench::write_cat_file(eighth, options_.bytes / kPhonesAtOnce).sum;
    const bench::Sum flood_sum = bench::write_cat_file(flood, options_.flood_bytes).sum;

    std::vector<Throughput> ceilings, plains, bridges, plains8, bridges8;
    for (std::size_t round = 0; round < options_.rounds; ++round) {
      std::fprintf(stderr, "round %zu of %zu: ceiling, plain peer, bridge; then 8 phones on each...\n", round + 1,
                   options_.rounds);
      ceilings.push_back(ceiling(ports_.ceiling, options_.bytes, desktop_));
      plains.push_back(cat_on_one_phone(ports_.plain, Server::plain, big, desktop_));
      bridges.push_back(cat_on_one_phone(ports_.bridge, Server::bridge, big, desktop_));
      plains8.push_back(cat_on_eight_phones(ports_.plain, Server::plain, eighth, desktop_));
      bridges8.push_back(cat_on_eight_phones(ports_.bridge, Server::bridge, eighth, desktop_));
      const auto speed = [](const Throughput& run) { return mib_per_s(run.stream.bytes, run.stream.seconds); };
      std::fprintf(stderr, "  MiB/s: ceiling %.1f, plain peer %.1f, bridge %.1f; 8 phones: plain peer %.1f, bridge %.1f\n",
                   speed(ceilings.back()), speed(plains.back()), speed(bridges.back()), speed(plains8.back()),
                   speed(bridges8.back()));
    }
    std::fprintf(stderr, "%zu keystrokes over the bridge and on a pty...\n", options_.keys);
    const Latencies bridge_keys = keystrokes_over(ports_.bridge, Server::bridge, options_.keys);
    const Latencies plain_keys = keystrokes_over(ports_.plain, Server::plain, options_.keys);
    const Latencies pty_keys = keystrokes_on_a_pty(options_.keys);
    const Latencies session_keys = keystrokes_in_a_session(options_.keys);
    std::fprintf(stderr, "%zu phones at once, then floods 8 at a time...\n", options_.phones);
    const Crowd many = crowd(ports_.bridge, options_.phones, flood, flood_sum, desktop_);

    const std::size_t eight_bytes = options_.bytes / kPhonesAtOnce * kPhonesAtOnce;
    bool ok = true;
    for (const Throughput& run : ceilings) ok &= intact("ceiling", run, big_sum, options_.bytes);
    for (const Throughput& run : plains) ok &= intact("plain peer", run, big_sum, options_.bytes);
    for (const Throughput& run : bridges) ok &= intact("bridge", run, big_sum, options_.bytes);
    for (const Throughput& run : plains8) ok &= intact("plain peer's 8 phones", run, eighth_sum, eight_bytes);
    for (const Throughput& run : bridges8) ok &= intact("bridge's 8 phones", run, eighth_sum, eight_bytes);
    if (!many.error.empty()) {
      std::fprintf(stderr, "bench/bridge: a phone of the crowd failed: %s\n", many.error.c_str());
      ok = false;
    }
    report(median_run(ceilings), median_run(plains), median_run(bridges), median_run(plains8),
           median_run(bridges8), median_ratio(bridges, plains), median_ratio(bridges8, plains8), bridge_keys,
           plain_keys, session_keys, pty_keys, many, ok);
    return ok ? 0 : 1;
  }

 private:
  void report(const Throughput& top, const Throughput& plain, const Throughput& ours, const Throughput& plain8,
              const Throughput& ours8, double one, double eight, const Latencies& bridge_keys, const Latencies& plain_keys,
              const Latencies& session_keys, const Latencies& pty_keys, const Crowd& many,
              bool intact) const {
    const auto speed = [](const Throughput& run) { return mib_per_s(run.stream.bytes, run.stream.seconds); };
    const auto share = [&](const Throughput& run) { return speed(top) > 0 ? 100.0 * speed(run) / speed(top) : 0.0; };
    std::printf("\n== bench/bridge: cat of %zu MiB to a phone over the loopback bridge, acknowledged every %llu KiB ==\n",
                options_.bytes / kMiB, static_cast<unsigned long long>(kAckAt / 1024));
    std::printf("(median of %zu rounds; the machine may be shared with other work, which moves every figure)\n",
                options_.rounds);
    row("figure", "measured", "goal");
    row("ceiling: plain Beast WebSocket from memory", rate(top));
    row("  desktop side's CPU", cpu(top));
    row("plain Beast peer over the same terminals", rate(plain));
    row("  share of the ceiling", fmt("%.0f%%", share(plain)));
    row("  desktop side's CPU", cpu(plain));
    row("bridge with its remote calls", rate(ours));
    row("  share of the ceiling", fmt("%.0f%%", share(ours)));
    row("  desktop side's CPU", cpu(ours));
    row("bridge / plain peer, median of the rounds", fmt("%.2f×", one), "≥ 0.8×", verdict(one >= kGoalRatio));
    row("8 phones on 8 terminals, plain peer", rate(plain8));
    row("  desktop side's CPU", cpu(plain8));
    row("8 phones on 8 terminals, bridge", rate(ours8));
    row("  desktop side's CPU", cpu(ours8));
    row("8 phones: bridge / plain peer, median", fmt("%.2f×", eight), "≥ 0.8×", verdict(eight >= kGoalRatio));

    std::printf("\n== keystroke round trip: %zu single-byte pty_writes, each to its echo ==\n", options_.keys);
    const std::string failed = bridge_keys.error + plain_keys.error + session_keys.error + pty_keys.error;
    if (!failed.empty()) {
      row("keystrokes", "not measured: " + failed);
    } else {
      row("direct write to a pty master, p50 / p99", fmt("%.3f ms / %.3f ms", pty_keys.p50_ms, pty_keys.p99_ms));
      row("into a session, to its channel, p50 / p99", fmt("%.3f ms / %.3f ms", session_keys.p50_ms, session_keys.p99_ms));
      row("over the plain peer's session, p50 / p99", fmt("%.3f ms / %.3f ms", plain_keys.p50_ms, plain_keys.p99_ms));
      row("over the bridge, p50 / p99", fmt("%.3f ms / %.3f ms", bridge_keys.p50_ms, bridge_keys.p99_ms));
      const double slack = bridge_keys.p99_ms - pty_keys.p99_ms;
      row("  p99 beyond the direct one", fmt("%.3f ms", slack), "≤ 10 ms", verdict(slack <= kGoalKeyP99SlackMs));
    }

    std::printf("\n== %zu phones at once, then floods of %zu MiB 8 at a time ==\n", options_.phones,
                options_.flood_bytes / kMiB);
    row("served at once / closed with 0 bytes / other", fmt("%zu / %zu / %zu", many.served, many.refused_empty, many.other),
        fmt("%zu / %zu / 0", std::min(kPhonesAtOnce, options_.phones),
            options_.phones - std::min(kPhonesAtOnce, options_.phones)),
        verdict(many.served == std::min(kPhonesAtOnce, options_.phones) && many.other == 0));
    row("desktop side's RSS before the phones", fmt("%.1f MiB", many.rss_before_mib));
    for (std::size_t g = 0; g < many.rss_after_generation_mib.size(); ++g) {
      row(fmt("  after generation %zu", g + 1), fmt("%.1f MiB", many.rss_after_generation_mib[g]));
    }
    row("  peak", fmt("%.1f MiB", many.peak_mib), fmt("< %.0f MiB", kLimitsMiB), verdict(many.peak_mib < kLimitsMiB));
    if (!many.rss_after_generation_mib.empty()) {
      const double drift = many.rss_after_generation_mib.back() - many.rss_after_generation_mib.front();
      row("  last generation against the first", fmt("%+.1f MiB", drift), "≤ 16 MiB",
          verdict(drift <= kGoalGenerationDriftMiB));
    }
    std::printf("every stream checked against the file's bytes: %s\n", intact ? "intact" : "DAMAGED (see above)");
  }

  Options options_;
  const DesktopProcess& desktop_;
  bench::bridge::Ports ports_;
  fs::path folder_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "bench/bridge: %s\n%s", e.what(), kUsage);
    return 2;
  }
  // The desktop side starts before this process has a thread, so the fork copies nothing running.
  int report[2];
  int control[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
    std::perror("bench/bridge: pipe");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("bench/bridge: fork");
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
  char folder_pattern[] = "/tmp/quenda-bench-bridge-XXXXXX";
  const char* folder = ::mkdtemp(folder_pattern);
  try {
    if (folder == nullptr) throw std::runtime_error("could not make a temporary folder");
    std::string line;
    for (char c; ::read(report[0], &c, 1) == 1 && c != '\n';) line += c;
    bench::bridge::Ports ports;
    if (std::sscanf(line.c_str(), "%hu %hu %hu", &ports.bridge, &ports.plain, &ports.ceiling) != 3) {
      throw std::runtime_error("the desktop side did not start");
    }
    const DesktopProcess desktop(child);
    status = BridgeBench(options, desktop, ports, folder).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench/bridge: %s\n", e.what());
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
  // Phones may still be closing on threads of their own.
  std::_Exit(status);
}
