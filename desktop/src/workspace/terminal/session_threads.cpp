#include "workspace/terminal/session_threads.h"

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "lib/guarded.h"

namespace quenda::terminal {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Core = TerminalManager::Core;

// The reader takes what the terminal holds in pieces of up to this.
constexpr std::size_t kReadBytes = 65'536;
constexpr std::size_t kBatchBytes = 65'536;
constexpr std::chrono::milliseconds kBatchWindow{4};
constexpr std::chrono::seconds kEarlyExit{1};
// After the process has ended, how long the pump still takes output that was written before the
// end but read after it; a background process that keeps the terminal open is not waited for.
constexpr std::chrono::milliseconds kTailWindow{200};

void read_pty_output(const std::shared_ptr<PumpQueue>& queue, const std::shared_ptr<Master>& master) {
  Bytes buffer(kReadBytes);
  while (true) {
    std::size_t count = master->read(buffer);
    if (count == 0) break;
    if (!queue->push_output(std::span(buffer).first(count))) break;
  }
  queue->sender_done();
}

void wait_pty_child(const std::shared_ptr<PumpQueue>& queue, const std::shared_ptr<Child>& child) {
  queue->push_exit(ExitStatus{child->wait()});
  queue->sender_done();
}

void write_pty_input(const std::shared_ptr<InputQueue>& queue, const std::shared_ptr<Master>& master) {
  while (std::optional<Bytes> bytes = queue->pop()) {
    if (!master->write_all(*bytes)) break;
  }
  queue->receiver_done();
}

void save_ended_session(Core& core, const Session& session) {
  const std::shared_ptr<journal::TerminalJournal>& journal = core.options.journal;
  // At the program's exit the metadata keeps the agent session, to be resumed after the restart.
  if (!journal || session.info.tag.empty() || core.table->shutting_down.load()) return;
  Size size = fallback_size(session);
  journal->save_meta_if_changed(
      journal::saved_meta_of(session.info.tag, session.info.cwd, size.cols, size.rows, std::nullopt));
}

// The end of a session, once its process has ended and its last output is delivered.
void finish_session(Core& core, std::uint32_t id, const ExitStatus& status,
                    const std::shared_ptr<OutputState>& output, Master& master) {
  ExitReport report{id, -1, std::nullopt, false};
  if (status.exit) {
    report.code = static_cast<std::int32_t>(status.exit->code);
    report.signal = status.exit->signal;
  }
  std::optional<Session> removed;
  {
    std::lock_guard lock(core.table->mutex);
    auto found = core.table->sessions.find(id);
    if (found != core.table->sessions.end()) {
      removed = std::move(found->second);
      core.table->sessions.erase(found);
    }
  }
  if (removed) {
    report.early = core.now() - removed->started < kEarlyExit;
    removed->input->sender_done();
    save_ended_session(core, *removed);
  }
  output->close();
  // The reader and writer may be waiting on a terminal that a background process keeps open.
  master.interrupt();
  removed.reset();
  if (core.options.on_exit) core.options.on_exit(report);
  output->append_message(exit_message(report.code, report.early, report.signal));
}

void pump_output(const std::shared_ptr<Core>& core, std::uint32_t id,
                 const std::shared_ptr<PumpQueue>& queue, const std::shared_ptr<OutputState>& output,
                 const std::shared_ptr<Master>& master,
                 std::shared_ptr<journal::HistoryFile> history) {
  std::optional<ExitStatus> exit;
  Clock::time_point tail_end = Clock::time_point::max();
  auto take_exit = [&] {
    if (exit) return false;
    exit = queue->take_exit();
    if (exit) tail_end = Clock::now() + kTailWindow;
    return exit.has_value();
  };
  Bytes batch;
  batch.reserve(kBatchBytes);
  // Long ago: the first output is sent as it comes.
  Clock::time_point last_delivery{};
  while (true) {
    // Past the tail window nothing more is taken, even from a background process that keeps the
    // terminal busy: the session ends now.
    if (exit && Clock::now() >= tail_end) break;
    queue->wait(1, tail_end);
    if (take_exit()) continue;
    if (queue->take_output(batch, kBatchBytes) == 0) {
      if (queue->ended() || Clock::now() >= tail_end) break;
      continue;
    }
    // Output after a quiet spell, a keystroke's echo or a prompt, goes out at once; output that
    // keeps coming gathers for a short window, so a flood travels in few large deliveries. Output
    // that was already waiting joins the batch even when the window has passed.
    const Clock::time_point now = Clock::now();
    const bool streaming = now - last_delivery < kBatchWindow;
    Clock::time_point deadline = now + kBatchWindow;
    while (streaming && batch.size() < kBatchBytes && !exit) {
      queue->wait(kBatchBytes - batch.size(), deadline);
      std::size_t taken = queue->take_output(batch, kBatchBytes);
      if (take_exit() || (taken == 0 && (Clock::now() >= deadline || queue->ended()))) break;
    }
    if (history) history->append(batch);
    output->wait_for_room();
    output->append_bytes(batch);
    last_delivery = Clock::now();
    batch.clear();
  }
  history.reset();
  queue->receiver_done();
  // A queue that closed without an exit status means the waiter could not run: no exit step.
  if (exit) finish_session(*core, id, *exit, output, *master);
}

}  // namespace

void start_session_io(const std::shared_ptr<PumpQueue>& pump_queue, const std::shared_ptr<InputQueue>& input,
                      const PtyProcess& process) {
  spawn_guarded_thread("leitor do terminal",
                       [pump_queue, master = process.master] { read_pty_output(pump_queue, master); });
  spawn_guarded_thread("espera do processo",
                       [pump_queue, child = process.child] { wait_pty_child(pump_queue, child); });
  spawn_guarded_thread("escrita do terminal", [input, master = process.master] { write_pty_input(input, master); });
}

void start_session_pump(const std::shared_ptr<Core>& core, std::uint32_t id,
                        const std::shared_ptr<PumpQueue>& pump_queue, const std::shared_ptr<OutputState>& output,
                        const std::shared_ptr<Master>& master, std::shared_ptr<journal::HistoryFile> history) {
  spawn_guarded_thread("bomba de saida", [core, id, pump_queue, output, master, history = std::move(history)] {
    pump_output(core, id, pump_queue, output, master, history);
  });
}

}  // namespace quenda::terminal
