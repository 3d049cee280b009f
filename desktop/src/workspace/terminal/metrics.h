// How busy each terminal's process tree is, what holds its foreground, which agent runs in it
// and whether that agent is working: the list behind the page's activity indicators.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/ipc.h"
#include "workspace/terminal/agents.h"
#include "workspace/terminal/inspector.h"

namespace quenda::terminal {

class TerminalManager;

// What the metrics pass keeps from one pass to the next, in the order its locks are taken.
struct MetricsMemory {
  struct CpuSample {
    std::uint64_t cpu_ns = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex samples_mutex;
  std::map<Pid, CpuSample> cpu_samples;
  ProcessDetailsCache details;  // with its own mutex
  mutable std::mutex codex_homes_mutex;
  std::vector<std::string> codex_homes;  // Codex folders seen by the last pass, ascending
};

struct ProcessEntry {
  Pid pid = 0;
  std::string name;
  std::string command;
  std::optional<std::string> agent;
  bool stopped = false;
  std::optional<std::string> cwd;
  std::optional<std::string> config_dir;
  std::optional<std::string> profile;
  std::optional<std::string> profile_name;
};

struct AgentTurn {
  TurnState state = TurnState::Idle;
  std::uint64_t since_ms = 0;
  std::optional<std::string> waiting_for;
};

struct TerminalMetrics {
  std::uint32_t id = 0;
  std::string tag;
  std::optional<Pid> pid;
  bool available = false;
  std::optional<float> cpu_percent;  // of one processor, summed over the tree
  std::optional<std::uint64_t> memory_bytes;
  std::uint32_t processes = 0;
  std::optional<ProcessEntry> foreground;  // when it is not the shell itself
  std::optional<std::string> agent;
  std::optional<std::string> agent_profile;
  std::optional<std::string> agent_config_dir;
  std::optional<std::string> agent_profile_name;
  std::optional<std::string> shell_cwd;
  std::optional<AgentTurn> agent_turn;
  std::optional<std::uint64_t> output_age_ms;
};

// One pass over every live session, ascending by id. A CPU share is measured from the previous
// pass that saw the process, whoever asked for it.
std::vector<TerminalMetrics> terminal_metrics(TerminalManager& terminals);

// The page's form, keys in declaration order.
host::Json metrics_json(const std::vector<TerminalMetrics>& metrics);
// The phones' form: the same keys in ascending order.
nlohmann::json metrics_value(const std::vector<TerminalMetrics>& metrics);

}  // namespace quenda::terminal
