// bench/tunnel: the tunnel supervisor with the real quenda-tunnel. The time from the first call to
// "running" (the child started and its handshake done), and the round trip of
// tunnel_call("net.status") against the same request written straight to `serve-stdio` over
// pipes by a bare client in the same run. Prints figures next to their goals; fails only when
// the tunnel does not answer.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/process.h"
#include "tunnel/supervisor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = host::Json;
using quenda::tunnel::Outcome;
using quenda::tunnel::TunnelSupervisor;

constexpr int kStarts = 10;
constexpr int kCalls = 2000;
constexpr double kGoalRatio = 1.2;
constexpr double kGoalStartMs = 300;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The bare peer: the same request lines written to serve-stdio, one at a time, each reply read
// back before the next is sent.
class DirectClient {
 public:
  explicit DirectClient(const fs::path& program, const fs::path& state) {
    fs::create_directories(state);
    quenda::ProcessSpec spec;
    spec.command.program = program.string();
    spec.command.args = {"serve-stdio", "--state-dir", state.string(), "--parent-pid", std::to_string(::getpid())};
    spec.input = quenda::ChildStream::Pipe;
    spec.output = quenda::ChildStream::Pipe;
    auto started = quenda::Process::start(std::move(spec));
    if (auto* why = std::get_if<std::string>(&started)) throw std::runtime_error(*why);
    process_.emplace(std::move(std::get<quenda::Process>(started)));
    line();  // the hello event
    send(R"({"id":1,"cmd":"hello","args":{"protocol":1}})");
    reply();
  }
  ~DirectClient() {
    process_->input() = quenda::Fd();
    process_->wait_until(Clock::now() + std::chrono::seconds(5));
  }

  void send(std::string_view text) {
    std::string out(text);
    out.push_back('\n');
    std::string_view left = out;
    while (!left.empty()) {
      const ssize_t n = ::write(process_->input().get(), left.data(), left.size());
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{process_->input().get(), POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }
  // The next reply, past the events the tunnel writes on its own.
  std::string reply() {
    for (;;) {
      std::string got = line();
      if (!got.starts_with(R"({"event")")) return got;
    }
  }
  std::string line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string got = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return got;
      }
      char chunk[8192];
      const ssize_t n = ::read(process_->output().get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        throw std::runtime_error("serve-stdio ended");
      } else {
        pollfd p{process_->output().get(), POLLIN, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }

 private:
  std::optional<quenda::Process> process_;
  std::string buffer_;
};

std::shared_ptr<TunnelSupervisor> make_supervisor(const fs::path& program, const fs::path& state,
                                                  std::function<void()> on_running) {
  quenda::tunnel::SupervisorSetup setup;
  setup.tunnel_bin = program;
  setup.state_dir = state;
  setup.desktop_pid = ::getpid();
  setup.emit = [on_running = std::move(on_running)](std::string_view, const Json& payload) {
    if (payload.value("event", "") == "tunnel.state" && payload["data"].value("state", "") == "running") on_running();
  };
  return std::make_shared<TunnelSupervisor>(std::move(setup));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path program = fs::absolute(argc > 1 ? fs::path(argv[1])
                                                : fs::path(argv[0]).parent_path().parent_path() / "packages" /
                                                      "tunnel-core" / "quenda-tunnel");
  char pattern[] = "/tmp/quenda-bench-tunnel-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  int status = 0;
  try {
    // Start to "running", each with a fresh state folder.
    std::vector<double> starts;
    for (int i = 0; i < kStarts; ++i) {
      Clock::time_point running{};
      const auto supervisor =
          make_supervisor(program, home / ("start-" + std::to_string(i)), [&] { running = Clock::now(); });
      const auto begun = Clock::now();
      if (quenda::tunnel::failed(supervisor->call("net.status", Json::object()))) {
        throw std::runtime_error("the tunnel did not answer net.status");
      }
      starts.push_back(ms(running - begun));
      supervisor->stop();
    }

    // Round trips, the supervisor's and the bare client's, interleaved in rounds so both meet the
    // same load on the machine.
    const auto supervisor = make_supervisor(program, home / "calls", [] {});
    supervisor->call("net.status", Json::object());
    DirectClient direct(program, home / "direct");
    std::vector<double> through, straight;
    std::uint64_t id = 2;
    for (int round = 0; round < 20; ++round) {
      auto begun = Clock::now();
      for (int i = 0; i < kCalls / 20; ++i) {
        if (quenda::tunnel::failed(supervisor->call("net.status", Json::object()))) {
          throw std::runtime_error("tunnel_call(net.status) failed");
        }
      }
      through.push_back(ms(Clock::now() - begun) / (kCalls / 20));
      begun = Clock::now();
      for (int i = 0; i < kCalls / 20; ++i) {
        direct.send(R"({"id":)" + std::to_string(id++) + R"(,"cmd":"net.status","args":{}})");
        direct.reply();
      }
      straight.push_back(ms(Clock::now() - begun) / (kCalls / 20));
    }
    supervisor->stop();

    const double start_ms = median(starts);
    const double call_ms = median(through);
    const double direct_ms = median(straight);
    const double ratio = call_ms / direct_ms;
    std::printf("bench/tunnel: start to running %.1f ms median of %d (goal < %.0f ms) %s\n", start_ms, kStarts,
                kGoalStartMs, start_ms < kGoalStartMs ? "ok" : "MISSED");
    std::printf("bench/tunnel: net.status round trip %.3f ms through the supervisor, %.3f ms straight over pipes: "
                "%.2fx (goal <= %.1fx) %s\n",
                call_ms, direct_ms, ratio, kGoalRatio, ratio <= kGoalRatio ? "ok" : "MISSED");
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench/tunnel: %s\n", failure.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
