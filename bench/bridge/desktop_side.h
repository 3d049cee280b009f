// The desktop's side of bench/bridge, run in a process of its own so that its memory is measured
// apart from the phones': terminal sessions in a real TerminalManager, served to phones by
//   - the real bridge with the real remote calls (token admission),
//   - a plain Beast WebSocket server over the same manager that runs pty_spawn, pty_write, pty_ack
//     and pty_kill straight on it and writes each output batch as one binary frame, with no queue,
//     limits, permits or argument checks (the peer),
//   - a plain Beast WebSocket server that writes the benchmark's bytes from memory, with no
//     terminal at all (the transport's ceiling).
#pragma once

#include <cstdint>

namespace bench::bridge {

// Where the phones find the three servers, and the channel number binary frames carry.
struct Ports {
  std::uint16_t bridge = 0;
  std::uint16_t plain = 0;
  std::uint16_t ceiling = 0;
};

inline constexpr const char* kBridgeSecret = "BenchBridgeSecretForPhones_0123456789abcdefg";  // 43 characters
inline constexpr std::uint32_t kChannel = 7;
// The ceiling's frames, as large as a session's reader takes output at a time.
inline constexpr std::size_t kCeilingFrame = 64 * 1024;

// Starts the servers, writes "<bridge> <plain> <ceiling>\n" to `report_fd`, serves until
// `control_fd` reaches its end, then ends every session. Returns the process's exit code.
int run_desktop_side(int report_fd, int control_fd);

}  // namespace bench::bridge
