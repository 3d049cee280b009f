// The threads of one terminal session: the output reader, the child waiter, the input writer and
// the output pump, which delivers the output in batches and ends the session once its process has
// ended and its last output is out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "workspace/journal/journal.h"
#include "workspace/terminal/pump_queue.h"
#include "workspace/terminal/session_table.h"

namespace quenda::terminal {

// The pump queue holds as much as 32 reads of 16 KiB did, so a stalled consumer holds back no more
// output than it did; the input queue holds this many writes.
inline constexpr std::size_t kPumpQueueBytes = 524'288;
inline constexpr std::size_t kInputQueueSlots = 32;

// Starts the reader, the waiter and the writer of a new session. Throws std::system_error when a
// thread cannot be started; those already started end on their own once the process is gone.
void start_session_io(const std::shared_ptr<PumpQueue>& pump_queue, const std::shared_ptr<InputQueue>& input,
                      const PtyProcess& process);

// Starts the pump of session `id`, which writes `history` and ends the session in `core`'s table.
// Throws std::system_error when the thread cannot be started.
void start_session_pump(const std::shared_ptr<TerminalManager::Core>& core, std::uint32_t id,
                        const std::shared_ptr<PumpQueue>& pump_queue, const std::shared_ptr<OutputState>& output,
                        const std::shared_ptr<Master>& master, std::shared_ptr<journal::HistoryFile> history);

}  // namespace quenda::terminal
