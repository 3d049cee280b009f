// The ceiling of the measurement: the same shell, the same pty size and the same typed line, read
// by one thread in a plain loop on the pty master, with no queue, batch, ring or consumer. Whatever
// a session loses against it is the cost of its own machinery.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "stream_scan.h"
#include "workspace/terminal/pty.h"

namespace bench {

// Starts `command` on a pty of `cols` x `rows`, types `line` into it and reads the output in pieces
// of `read_bytes` until the closing mark, summing the bytes between the marks as a session's
// consumer in the benchmark does, so both pay the same for checking what arrived.
StreamResult read_plainly(const quenda::terminal::PtyCommand& command, std::uint16_t cols,
                          std::uint16_t rows, const std::string& line, std::size_t read_bytes,
                          std::chrono::seconds limit);

}  // namespace bench
