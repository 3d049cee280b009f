// The state watcher of the terminal manager, "terminais-estado": every 5 s the saved metadata of
// every tagged session gets the agent session running in it, so a restart can resume it. Each pass
// reads only the processes under the terminals, so ten idle shells cost ten small readings, not a
// reading of every process of the machine.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/guarded.h"
#include "lib/log.h"
#include "workspace/terminal/agents.h"
#include "workspace/terminal/session_table.h"

namespace quenda::terminal {

namespace {

constexpr std::chrono::seconds kStatePeriod{5};

// One tagged session as the state thread saw it.
struct StateSnapshot {
  std::uint32_t id;
  std::string tag;
  std::string cwd;
  Size size;
  std::optional<int> pid;
};

std::optional<journal::AgentSession> agent_in_terminal(const ProcessInspector& inspector,
                                                       const std::optional<int>& shell,
                                                       ProcessDetailsCache& cache,
                                                       const std::filesystem::path& home,
                                                       std::vector<Pid>& seen) {
  if (!shell || *shell <= 0) return std::nullopt;
  auto shell_pid = static_cast<Pid>(*shell);
  std::vector<Pid> pids{shell_pid};
  for (Pid pid : inspector.process_descendants(shell_pid)) pids.push_back(pid);
  seen.insert(seen.end(), pids.begin(), pids.end());
  std::lock_guard lock(cache.mutex);
  std::optional<DetectedSession> detected = detect_agent_session(inspector, shell_pid, pids, cache, home);
  if (!detected) return std::nullopt;
  return std::move(detected->session);
}

void watch_terminal_state(std::weak_ptr<SessionTable> weak_table,
                          std::shared_ptr<journal::TerminalJournal> journal,
                          std::filesystem::path home) {
  // The thread's own: they keep only the processes of its last pass.
  ProcessInspector inspector;
  ProcessDetailsCache cache;
  while (true) {
    std::this_thread::sleep_for(kStatePeriod);
    std::shared_ptr<SessionTable> table = weak_table.lock();
    if (!table) return;
    std::vector<StateSnapshot> snapshots;
    {
      std::lock_guard lock(table->mutex);
      for (const auto& [id, session] : table->sessions) {
        if (!journal::valid_terminal_tag(session.info.tag)) continue;
        snapshots.push_back(
            {id, session.info.tag, session.info.cwd, fallback_size(session), session.info.pid});
      }
    }
    std::vector<Pid> seen;
    // A pass that fails leaves the metadata as it was; the next one tries again.
    guarded("[terminais] passagem do estado dos terminais", [&] {
      // One reading of the terminals' processes serves the whole pass.
      std::vector<Pid> shells;
      for (const StateSnapshot& snapshot : snapshots) {
        if (snapshot.pid && *snapshot.pid > 0) shells.push_back(static_cast<Pid>(*snapshot.pid));
      }
      inspector.refresh_process_trees(shells);
      for (StateSnapshot& snapshot : snapshots) {
        std::optional<journal::AgentSession> agent = agent_in_terminal(inspector, snapshot.pid, cache, home, seen);
        auto still_current = [&] {
          // During the exit the agents are being ended: what this pass found must not replace the
          // agent session recorded before.
          if (table->shutting_down.load()) return false;
          std::lock_guard lock(table->mutex);
          auto found = table->sessions.find(snapshot.id);
          return found != table->sessions.end() && found->second.info.pid == snapshot.pid;
        };
        journal->save_meta_if_changed(
            journal::saved_meta_of(snapshot.tag, snapshot.cwd, snapshot.size.cols, snapshot.size.rows,
                                   std::move(agent)),
            still_current);
      }
    });
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.entries, [&](const auto& entry) {
      return std::find(seen.begin(), seen.end(), entry.first) == seen.end();
    });
  }
}

}  // namespace

void TerminalManager::start_state_thread() {
  if (!core_->options.journal) return;
  spawn_guarded_thread("terminais-estado", [weak = std::weak_ptr(core_->table), journal = core_->options.journal,
                                            home = core_->options.home] { watch_terminal_state(weak, journal, home); });
}

}  // namespace quenda::terminal
