// Running the program a benchmark compares with, and the figures the benchmarks print.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/process.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

struct PeerRun {
  bool ran = false;        // it started and exited with code 0
  std::size_t bytes = 0;   // of its standard output
  std::size_t lines = 0;   // newline bytes in it
  std::string failure;     // why it did not run, when it did not
};

// Runs `program` with `args` in `folder` and the extra environment `env`, standard input and
// standard error on the null device, its output read to the end and counted, not kept.
inline PeerRun run_peer(const std::string& program, const std::vector<std::string>& args,
                        const std::filesystem::path& folder = {},
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  quenda::ProcessSpec spec;
  spec.command.program = program;
  spec.command.args = args;
  for (const auto& [name, value] : env) spec.command.set_env(name, value);
  spec.folder = folder;
  spec.input = quenda::ChildStream::Null;
  spec.output = quenda::ChildStream::Pipe;
  spec.errors = quenda::ChildStream::Null;
  PeerRun run;
  auto started = quenda::Process::start(std::move(spec));
  if (auto* failure = std::get_if<std::string>(&started)) {
    run.failure = *failure;
    return run;
  }
  auto& process = std::get<quenda::Process>(started);
  std::array<char, 64 * 1024> buffer;
  const int fd = process.output().get();
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      run.bytes += static_cast<std::size_t>(got);
      run.lines += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, -1);
  }
  process.output() = quenda::Fd();
  const auto end = process.reap();
  run.ran = end && !end->signal && end->code == 0;
  if (!run.ran) run.failure = program + " did not end well";
  return run;
}

}  // namespace bench
