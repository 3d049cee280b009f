// The benchmark's peer: the same command typed into the same shell, read through node-pty by a
// node script (peer.mjs) that the benchmarks target installs beside this program with `npm ci`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "stream_scan.h"

namespace bench {

struct PeerResult {
  StreamResult stream;
  long max_rss_kib = 0;  // node's own peak resident size
  std::string version;   // "node-pty 1.1.0 on node v20.20.2"
  std::string error;     // why the peer did not run, empty when it did
};

// Runs peer.mjs from the folder "pty-peer" beside this program, with a pty of `cols` x `rows`,
// and reads its answer. Never throws: a peer that cannot run says why in `error`.
PeerResult run_peer(const std::string& shell, const std::filesystem::path& cwd, std::uint16_t cols,
                    std::uint16_t rows, const std::string& command, std::chrono::seconds limit);

}  // namespace bench
