/*
 * Builds one reading of the live terminals and turns it into JSON. A pass first refreshes the
 * process trees under the shells, then sums memory and CPU over each tree, looks for an agent and
 * for the foreground process, and reads how the agent's turn stands. CPU shares need two passes,
 * because a share is the growth of a process's counter since the sample left in MetricsMemory. The
 * samples and details mutexes stay locked while the sessions are read, so the helpers here use the
 * details cache without locking it themselves.
 */
#include "workspace/terminal/metrics.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "lib/read_file.h"
#include "workspace/terminal/manager.h"

namespace quenda::terminal {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Json = host::Json;

// The test avoids computing a sum that has already wrapped: with a = UINT64_MAX - 1 and b = 3, 3 >
// 1 answers UINT64_MAX, where a plain addition would give 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Whole milliseconds, rounded down: 1.9 ms gives 1. A moment not before `now` gives 0, since a
// negative count would turn into a huge unsigned number.
std::uint64_t age_ms(SteadyClock::time_point now, SteadyClock::time_point then) {
  if (then >= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
  return static_cast<std::uint64_t>(ms);
}

// "/usr/bin/vim" gives "vim" and a path without a slash comes back whole. A path ending in a slash
// gives an empty text, which foreground_of replaces with the process name.
std::string last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `config` stays empty when the agent was recognised but its configuration folder could not be
// told.
struct AgentFound {
  std::string agent;
  std::optional<AgentConfig> config;
};

// Answers the first process in `procs` order that is recognised as an agent. Processes that ended
// since the refresh, or whose details can't be read, are passed over, so one of them doesn't hide
// an agent further down.
std::optional<AgentFound> agent_of_tree(const ProcessInspector& inspector,
                                        const std::vector<Pid>& procs, ProcessDetailsCache& cache,
                                        const std::filesystem::path& home) {
  for (Pid pid : procs) {
    std::optional<ProcessInfo> info = inspector.process_info(pid);
    if (!info) continue;
    // The start time goes with the pid because the system reuses pids: the number alone doesn't
    // identify a process.
    std::optional<ProcessDetails> details =
        process_details_cached(cache, inspector, pid, info->start_time);
    if (!details) continue;
    std::optional<std::string_view> agent = process_agent_name(*details);
    if (!agent) continue;
    // The agent's name comes from the process that matched; the resolved process serves for
    // finding the configuration folder.
    ProcessDetails resolved = resolve_agent_process(inspector, pid, *details, *agent, cache);
    return AgentFound{std::string(*agent), agent_config_dir_of(resolved, *agent, home)};
  }
  return std::nullopt;
}

// Describes the process that holds the terminal, or nothing when the shell itself does, when no
// process of the tree belongs to the group, or when the one chosen has already ended.
std::optional<ProcessEntry> foreground_of(const ProcessInspector& inspector, Pid group, Pid shell,
                                          const std::vector<Pid>& procs, ProcessDetailsCache& cache,
                                          const std::filesystem::path& home) {
  if (group == shell) return std::nullopt;
  std::optional<Pid> leader;
  // A group's id is the pid of its leader, but the leader may end before the others. In a pipeline
  // with group 500 whose first command, pid 500, is gone, the second one, pid 501 and still in
  // group 500, stands for the group.
  if (std::find(procs.begin(), procs.end(), group) != procs.end()) {
    leader = group;
  } else {
    for (Pid pid : procs) {
      std::optional<ProcessInfo> info = inspector.process_info(pid);
      if (info && info->group == group) {
        leader = pid;
        break;
      }
    }
  }
  if (!leader) return std::nullopt;
  std::optional<ProcessInfo> info = inspector.process_info(*leader);
  // A zombie has finished and merely waits to be reaped, so it is not shown as running in the
  // foreground.
  if (!info || info->state == ProcessState::Zombie) return std::nullopt;

  ProcessEntry entry;
  entry.pid = *leader;
  entry.name = inspector.process_name(*leader).value_or(info->name);
  std::optional<ProcessDetails> details =
      process_details_cached(cache, inspector, *leader, info->start_time);
  // The first argument is how the program was called, and may differ from the process name. If it
  // is missing or has no last component, the name takes its place.
  std::string command = details && !details->args.empty() ? last_component(details->args[0]) : "";
  entry.command = command.empty() ? entry.name : command;
  if (details) {
    if (std::optional<std::string_view> agent = process_agent_name(*details)) {
      entry.agent = std::string(*agent);
      ProcessDetails resolved = resolve_agent_process(inspector, *leader, *details, *agent, cache);
      if (auto config = agent_config_dir_of(resolved, *agent, home)) {
        entry.config_dir = config->config_dir;
        entry.profile = config->profile;
        entry.profile_name = config->profile_name;
      }
    }
  }
  entry.stopped = info->state == ProcessState::Stopped;
  entry.cwd = inspector.process_cwd(*leader);
  return entry;
}

// A Claude session file states the turn in its contents, so a file that can't be read or
// understood gives no turn. For the other source the file's modification time tells since when,
// and its contents tell the state.
std::optional<AgentTurn> agent_turn_of(const DetectedSession& detected) {
  if (detected.source == DetectedSession::Source::ClaudeSessionFile) {
    std::optional<std::string> text = read_file(detected.file);
    if (!text) return std::nullopt;
    std::optional<ClaudeSessionState> reading = read_claude_session_state(*text);
    if (!reading || !reading->known) return std::nullopt;
    AgentTurn turn;
    turn.state = reading->state;
    // An idle agent that has changed since it started has finished a turn.
    if (turn.state == TurnState::Idle && reading->start_ms && reading->status_ms > *reading->start_ms) {
      turn.state = TurnState::Done;
    }
    turn.since_ms = reading->status_ms;
    turn.waiting_for = reading->waiting_for;
    return turn;
  }
  struct stat status {};
  if (::stat(detected.file.c_str(), &status) != 0) return std::nullopt;
  AgentTurn turn;
  // Seconds and nanoseconds joined into milliseconds: 1,700 s and 250,000,000 ns make 1,700,250. A
  // time before 1970 is negative and becomes 0 on the next line.
  std::int64_t ms = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
  turn.since_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  // A file from which no state can be read still yields a turn, as idle.
  turn.state = codex_turn_state(detected.file).value_or(TurnState::Idle);
  return turn;
}

// A missing text becomes an explicit null, so the key is present in the object either way.
template <class Value>
Value optional_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

template <class Value>
Value entry_value(const ProcessEntry& entry) {
  Value value = Value::object();
  value["pid"] = entry.pid;
  value["name"] = entry.name;
  value["command"] = entry.command;
  value["agent"] = optional_value<Value>(entry.agent);
  value["stopped"] = entry.stopped;
  value["cwd"] = optional_value<Value>(entry.cwd);
  value["configDir"] = optional_value<Value>(entry.config_dir);
  value["profile"] = optional_value<Value>(entry.profile);
  value["profileName"] = optional_value<Value>(entry.profile_name);
  return value;
}

// Written once for both JSON types, which differ in key order: for the page's form the order of
// these assignments is the order of the keys, so moving a line changes its output.
template <class Value>
Value metrics_value_of(const TerminalMetrics& m) {
  Value value = Value::object();
  value["id"] = m.id;
  value["tag"] = m.tag;
  value["pid"] = m.pid ? Value(*m.pid) : Value(nullptr);
  value["available"] = m.available;
  value["cpuPercent"] = m.cpu_percent ? Value(static_cast<double>(*m.cpu_percent)) : Value(nullptr);
  value["memoryBytes"] = m.memory_bytes ? Value(*m.memory_bytes) : Value(nullptr);
  value["processes"] = m.processes;
  value["foreground"] = m.foreground ? entry_value<Value>(*m.foreground) : Value(nullptr);
  value["agent"] = optional_value<Value>(m.agent);
  value["agentProfile"] = optional_value<Value>(m.agent_profile);
  value["agentConfigDir"] = optional_value<Value>(m.agent_config_dir);
  value["agentProfileName"] = optional_value<Value>(m.agent_profile_name);
  value["shellCwd"] = optional_value<Value>(m.shell_cwd);
  // Unlike the fields above, which turn null, the turn, its waitingFor and the output age are left
  // out when there is nothing to tell.
  if (m.agent_turn) {
    Value turn = Value::object();
    turn["state"] = std::string(turn_state_word(m.agent_turn->state));
    turn["sinceMs"] = m.agent_turn->since_ms;
    if (m.agent_turn->waiting_for) turn["waitingFor"] = *m.agent_turn->waiting_for;
    value["agentTurn"] = std::move(turn);
  }
  if (m.output_age_ms) value["outputAgeMs"] = *m.output_age_ms;
  return value;
}

}  // namespace

std::vector<TerminalMetrics> terminal_metrics(TerminalManager& terminals) {
  ProcessInspector& inspector = terminals.inspector();
  const std::filesystem::path& home = terminals.home();
  std::vector<TerminalManager::SessionProbe> probes = terminals.probe_sessions();
  std::vector<Pid> shells;
  for (const TerminalManager::SessionProbe& probe : probes) {
    if (probe.pid) shells.push_back(*probe.pid);
  }
  // Only the terminals' processes are asked about: reading every other one would cost more than
  // all the rest of the pass.
  inspector.refresh_process_trees(shells);

  MetricsMemory& memory = terminals.metrics_memory();
  // One time serves the whole pass. It is read before the locks, so a pass that held them
  // meanwhile may have left samples later than this `now`; the comparison with the sample's time
  // below skips those.
  SteadyClock::time_point now = SteadyClock::now();
  std::lock_guard samples_lock(memory.samples_mutex);
  std::lock_guard details_lock(memory.details.mutex);
  std::set<Pid> seen;
  std::vector<std::string> codex_homes;
  std::vector<TerminalMetrics> records;

  for (const TerminalManager::SessionProbe& probe : probes) {
    TerminalMetrics record;
    record.id = probe.id;
    record.tag = probe.tag;
    if (probe.last_output) record.output_age_ms = age_ms(now, *probe.last_output);
    // A session without a process still gets a record, with its id, tag and output age, and with
    // `available` false.
    if (!probe.pid) {
      records.push_back(std::move(record));
      continue;
    }
    Pid shell = *probe.pid;
    record.pid = shell;
    // The shell comes first, which puts it ahead of its descendants in the agent search.
    std::vector<Pid> procs{shell};
    for (Pid pid : inspector.process_descendants(shell)) procs.push_back(pid);
    seen.insert(procs.begin(), procs.end());
    record.processes = static_cast<std::uint32_t>(procs.size());

    std::uint64_t memory_sum = 0;
    double cpu_sum = 0;
    bool has_cpu = false;
    for (Pid pid : procs) {
      std::optional<ProcessUsage> usage = inspector.process_usage(pid);
      if (!usage) continue;
      // One readable process is enough. Without any, the memory stays null instead of claiming 0
      // bytes.
      record.available = true;
      memory_sum = saturating_add(memory_sum, usage->memory_bytes);
      auto sample = memory.cpu_samples.find(pid);
      if (sample != memory.cpu_samples.end() && now > sample->second.at) {
        auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sample->second.at).count();
        // A counter lower than the sample, as when the pid now belongs to another process, counts
        // as no use instead of wrapping around.
        std::uint64_t used = usage->cpu_ns > sample->second.cpu_ns ? usage->cpu_ns - sample->second.cpu_ns : 0;
        // 500 ms of processor time over a 2 s interval adds 25. A tree busy on several processors
        // can pass 100.
        cpu_sum += static_cast<double>(used) / static_cast<double>(interval) * 100.0;
        has_cpu = true;
      }
      // Stored even when no share could be computed, so that the next pass has something to
      // measure from.
      memory.cpu_samples[pid] = MetricsMemory::CpuSample{usage->cpu_ns, now};
    }
    // Tells an idle tree, 0, from one not measurable yet, null, as on the first pass that sees it.
    if (has_cpu) record.cpu_percent = static_cast<float>(cpu_sum);
    if (record.available) record.memory_bytes = memory_sum;

    if (std::optional<AgentFound> found = agent_of_tree(inspector, procs, memory.details, home)) {
      record.agent = found->agent;
      if (found->config) {
        record.agent_config_dir = found->config->config_dir;
        record.agent_profile = found->config->profile;
        record.agent_profile_name = found->config->profile_name;
      }
    }
    if (probe.foreground_group) {
      record.foreground = foreground_of(inspector, *probe.foreground_group, shell, procs,
                                        memory.details, home);
    }
    // The foreground process is consulted when the tree's agent is not Codex, so a Codex running
    // in front of another agent still contributes its folder.
    if (record.agent == kCodex) {
      if (record.agent_config_dir) codex_homes.push_back(*record.agent_config_dir);
    } else if (record.foreground && record.foreground->agent == kCodex) {
      if (record.foreground->config_dir) codex_homes.push_back(*record.foreground->config_dir);
    }
    if (record.agent) {
      if (auto detected = detect_agent_session(inspector, shell, procs, memory.details, home)) {
        record.agent_turn = agent_turn_of(*detected);
      }
    }
    record.shell_cwd = inspector.process_cwd(shell);
    records.push_back(std::move(record));
  }

  // Forgets processes outside the trees just read. The maps would otherwise grow with each command
  // run, and a reused pid would meet the sample of a dead process.
  std::erase_if(memory.cpu_samples, [&](const auto& entry) { return !seen.contains(entry.first); });
  std::erase_if(memory.details.entries, [&](const auto& entry) { return !seen.contains(entry.first); });
  // unique removes neighbouring repeats alone, hence the sort first. Two terminals sharing a
  // folder list it once.
  std::sort(codex_homes.begin(), codex_homes.end());
  codex_homes.erase(std::unique(codex_homes.begin(), codex_homes.end()), codex_homes.end());
  {
    // Locked last, after the two mutexes above, and just for the move, so a reader holding this
    // mutex alone doesn't wait for a whole pass.
    std::lock_guard homes_lock(memory.codex_homes_mutex);
    memory.codex_homes = std::move(codex_homes);
  }
  std::sort(records.begin(), records.end(),
            [](const TerminalMetrics& a, const TerminalMetrics& b) { return a.id < b.id; });
  return records;
}

// Starting from array() makes an empty list come out as [] and not as null; the phones' form below
// does the same.
host::Json metrics_json(const std::vector<TerminalMetrics>& metrics) {
  host::Json list = host::Json::array();
  for (const TerminalMetrics& record : metrics) list.push_back(metrics_value_of<host::Json>(record));
  return list;
}

nlohmann::json metrics_value(const std::vector<TerminalMetrics>& metrics) {
  nlohmann::json list = nlohmann::json::array();
  for (const TerminalMetrics& record : metrics) list.push_back(metrics_value_of<nlohmann::json>(record));
  return list;
}

}  // namespace quenda::terminal
