/*
 * Builds the list of agent sessions now running per account and emits it to the app when it
 * changes. Each cycle refreshes the live terminals, reads the accounts, and gathers sessions in
 * two ways: Claude accounts from session files checked against running processes, Codex accounts
 * from the most recently written rollout file. The result is compared with the stored feed and
 * replaces it. The terminals, transcript caches and stored feed are shared under the feed mutex,
 * which is held only for short copies and lookups, not while files or processes are read. The loop
 * repeats this until the run ends.
 */
#include "notch/feed/feed.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>

#include "host/app.h"
#include "lib/log.h"
#include "lib/read_file.h"
#include "notch/account_list.h"
#include "notch/usage/codex.h"
#include "workspace/terminal/agents.h"
#include "workspace/terminal/inspector.h"
#include "workspace/terminal/manager.h"

namespace quenda::notch {

namespace {

namespace fs = std::filesystem;
using terminal::ClaudeSessionState;
using terminal::TurnState;

constexpr std::uint64_t kStartGapSeconds = 300;
constexpr std::size_t kMaxParents = 8;
constexpr std::uint64_t kCodexFreshMs = 8000;

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Seconds and nanoseconds join into milliseconds: 5 s and 250,000,000 ns give 5250. A file that
// cannot be examined gets 0 and so ranks as the oldest.
std::uint64_t mtime_ms(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// The entries of a folder in the system's order; entries that cannot be read are left out.
std::vector<fs::path> folder_entries(const fs::path& folder, bool* listed = nullptr) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // Tells a folder that could not be opened from an empty one; an error later in the listing does
  // not change it.
  if (listed) *listed = !error;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
  return entries;
}

SessionState feed_state(TurnState state) {
  switch (state) {
    case TurnState::Busy: return SessionState::Busy;
    case TurnState::Waiting: return SessionState::Waiting;
    case TurnState::Done: return SessionState::Success;
    case TurnState::Idle: return SessionState::Idle;
  }
  return SessionState::Idle;
}

std::optional<ClaudeSessionState> read_session_file(const fs::path& file) {
  const RegularFileBytes read = read_regular_file(file);
  if (!read.bytes) return std::nullopt;
  return terminal::read_claude_session_state(*read.bytes);
}

// The kept records: one per session id (the later start wins, the first listed without start
// times), in id order, then those without an id in listing order.
std::vector<ClaudeSessionState> merge_sessions(std::vector<ClaudeSessionState> records) {
  // The map's ordering is what puts the merged records in id order.
  std::map<std::string, ClaudeSessionState> by_id;
  std::vector<ClaudeSessionState> without_id;
  for (ClaudeSessionState& record : records) {
    if (!record.session_id) {
      without_id.push_back(std::move(record));
      continue;
    }
    // The record is copied into the map, not moved, because a clash still needs it whole for the
    // comparison and the replacement below.
    auto [entry, added] = by_id.try_emplace(*record.session_id, record);
    if (added) continue;
    const ClaudeSessionState& earlier = entry->second;
    // A record with a start time beats one without, and equal times keep the first listed: starts
    // of 100 and 200 keep the 200 record in either order.
    if (record.start_ms && (!earlier.start_ms || *record.start_ms > *earlier.start_ms)) entry->second = std::move(record);
  }
  std::vector<ClaudeSessionState> merged;
  for (auto& [id, record] : by_id) merged.push_back(std::move(record));
  merged.insert(merged.end(), std::make_move_iterator(without_id.begin()), std::make_move_iterator(without_id.end()));
  return merged;
}

// The lock covers only the lookup. The shared pointer lets the caller go on using the cache after
// the mutex is released.
std::shared_ptr<TranscriptCache> transcript_cache_of(const NotchState& state, const std::string& account_id) {
  std::lock_guard lock(state.feed->mutex);
  auto& cache = state.feed->value.transcripts[account_id];
  if (!cache) cache = std::make_shared<TranscriptCache>();
  return cache;
}

// The live terminals of the terminal manager, when it is there.
std::optional<std::vector<LiveTerminal>> live_terminals(const NotchState& state) {
  auto app = state.app.lock();
  if (!app) return std::nullopt;
  auto terminals = app->state<terminal::TerminalManager>();
  if (!terminals) return std::nullopt;
  std::vector<LiveTerminal> live;
  for (const terminal::TerminalInfo& info : terminals->list()) {
    // Terminals that have ended or have no usable process id are left out, since sessions are
    // matched by process id.
    if (info.alive && info.pid && *info.pid > 0) live.push_back({info.tag, static_cast<std::uint32_t>(*info.pid)});
  }
  return live;
}

}  // namespace

// A process id can be reused, so a session file left behind might point at a stranger. The
// recorded start must lie within 300 seconds of the process's own: a start of 1,000,900 ms is 1000
// s, so a process started at 1200 matches and one started at 1400 does not.
bool session_process_alive(std::uint32_t pid, std::optional<std::uint64_t> start_ms) {
  const auto info = terminal::shared_process_inspector().read_process_link(pid);
  if (!info) return false;
  // With either start time unknown there is nothing to compare, and the running process is
  // accepted.
  if (!start_ms || info->start_time == 0) return true;
  const std::uint64_t start = *start_ms / 1000;
  // The smaller is taken from the larger because an unsigned difference would wrap around.
  const std::uint64_t gap = start > info->start_time ? start - info->start_time : info->start_time - start;
  return gap <= kStartGapSeconds;
}

// Climbs from the session's process through its parents and looks for a terminal whose process is
// in that chain. This finds the terminal even when a shell or wrapper sits between the two.
std::optional<std::string> session_pty_tag(std::uint32_t pid, const std::vector<LiveTerminal>& terminals) {
  const terminal::ProcessInspector& inspector = terminal::shared_process_inspector();
  std::vector<std::uint32_t> chain{pid};
  std::uint32_t current = pid;
  // The chain starts with the process itself, so this bound allows eight parents and nine entries
  // in total.
  while (chain.size() <= kMaxParents) {
    const auto info = inspector.read_process_link(current);
    // Parents 0 and 1 end the climb, as the top of the process tree is no terminal.
    if (!info || info->parent < 2 || info->parent == current) break;
    // A parent already in the chain would make the climb go round in a circle.
    if (std::find(chain.begin(), chain.end(), info->parent) != chain.end()) break;
    chain.push_back(info->parent);
    current = info->parent;
  }
  for (const LiveTerminal& terminal : terminals) {
    if (std::find(chain.begin(), chain.end(), terminal.pid) != chain.end()) return terminal.tag;
  }
  return std::nullopt;
}

// Reads the account's session files, drops those whose process is gone, merges records with the
// same id, and turns the rest into sessions in display order. Without a readable sessions folder
// it answers nothing and leaves the cache as it was.
std::vector<NotchSession> claude_account_sessions(const std::string& account_id, const fs::path& config_dir,
                                                  TranscriptCache& cache, const std::vector<LiveTerminal>& terminals,
                                                  std::uint64_t now_ms) {
  bool listed = false;
  const std::vector<fs::path> files = folder_entries(config_dir / "sessions", &listed);
  if (!listed) return {};
  std::vector<ClaudeSessionState> records;
  for (const fs::path& file : files) {
    if (file.extension() != ".json") continue;
    std::optional<ClaudeSessionState> record = read_session_file(file);
    if (!record) continue;
    // This comes before the merge so that a file of an ended process cannot displace the live
    // record with the same session id.
    if (!session_process_alive(static_cast<std::uint32_t>(record->pid), record->start_ms)) continue;
    records.push_back(std::move(*record));
  }
  records = merge_sessions(std::move(records));

  std::vector<std::string> shown;
  for (const ClaudeSessionState& record : records) {
    if (record.session_id) shown.push_back(*record.session_id);
  }
  // Cached transcripts are kept only for ids still shown, which stops the cache from growing with
  // finished sessions.
  prune_transcript_cache(cache, shown);

  const fs::path projects = config_dir / "projects";
  std::vector<NotchSession> sessions;
  for (const ClaudeSessionState& record : records) {
    const auto pid = static_cast<std::uint32_t>(record.pid);
    NotchSession session;
    session.id = account_id + "." + std::to_string(pid);
    session.profile_id = account_id;
    session.name = record.name;
    session.detail = record.surface;
    session.cwd = record.cwd;
    session.pid = pid;
    session.state = feed_state(record.state);
    session.since_ms = record.status_ms;
    // A state the file itself settles is used as it is. Otherwise the transcript is asked, and if
    // that is undecided too, the state and time from the file remain.
    if (record.known) {
      session.waiting_for = record.waiting_for;
    } else if (record.session_id) {
      const TurnAnswer turn = claude_transcript_turn(cache, projects, *record.session_id, record.cwd, now_ms);
      if (turn.turn != TranscriptTurn::Undecided) {
        session.state = turn.turn == TranscriptTurn::Working ? SessionState::Busy : SessionState::Idle;
        session.since_ms = turn.since_ms;
      }
    }
    session.pty_tag = session_pty_tag(pid, terminals);
    sessions.push_back(std::move(session));
  }
  // A stable sort keeps the merge's order between sessions that the comparison treats as equal.
  std::stable_sort(sessions.begin(), sessions.end(), session_order);
  return sessions;
}

// Judges activity by the newest rollout file alone, so an account has at most one session here,
// and none once that file has been quiet for more than eight seconds.
std::optional<NotchSession> codex_account_session(const AgentAccount& account, std::uint64_t now_ms) {
  const fs::path root = fs::path(account.config_dir) / "sessions";
  if (!is_folder(root)) return std::nullopt;
  const std::vector<fs::path> days = codex_day_folders(root);
  std::optional<fs::path> newest;
  std::uint64_t newest_ms = 0;
  for (const fs::path& day : days) {
    for (const fs::path& file : folder_entries(day)) {
      if (file.extension() != ".jsonl") continue;
      const std::uint64_t modified = mtime_ms(file);
      // The first file is taken even with a time of 0; after that only a strictly later one
      // replaces it, so ties keep the first listed.
      if (!newest || modified > newest_ms) {
        newest = file;
        newest_ms = modified;
      }
    }
  }
  if (!newest) return std::nullopt;
  // A file time ahead of the clock counts as age 0 instead of wrapping. With now at 20,000 and the
  // file at 11,000 the age is 9000, which is past the limit.
  const std::uint64_t age = now_ms > newest_ms ? now_ms - newest_ms : 0;
  if (age > kCodexFreshMs) return std::nullopt;

  NotchSession session;
  const std::string file_name = newest->filename().string();
  session.id = account.id + "." + (file_name.empty() ? "rollout" : file_name);
  session.profile_id = account.id;
  session.name = account.label;
  session.detail = "rollout";
  session.since_ms = newest_ms;
  // Within the fresh span, whatever is not clearly done counts as busy.
  session.state = terminal::codex_turn_state(*newest) == TurnState::Done ? SessionState::Success : SessionState::Busy;
  return session;
}

bool run_feed_cycle(const NotchState& state) {
  // The terminals are listed before the mutex is taken. When the app or its manager is gone, the
  // last stored list stays in use.
  if (auto live = live_terminals(state)) {
    std::lock_guard lock(state.feed->mutex);
    state.feed->value.live_terminals = std::move(*live);
  }
  const std::vector<AgentAccount> accounts = notch_accounts(state);
  const std::uint64_t now = state.services->now_wall();
  // A copy is taken so that the slow reading below runs without the lock.
  std::vector<LiveTerminal> terminals;
  {
    std::lock_guard lock(state.feed->mutex);
    terminals = state.feed->value.live_terminals;
  }
  SessionMap feed;
  for (const AgentAccount& account : accounts) {
    std::vector<NotchSession> sessions;
    if (account.provider == Agent::Codex) {
      if (auto session = codex_account_session(account, now)) sessions.push_back(std::move(*session));
    } else {
      // This call takes the feed mutex itself, so it must not be made while the mutex is held
      // here.
      const auto cache = transcript_cache_of(state, account.id);
      sessions = claude_account_sessions(account.id, account.config_dir, *cache, terminals, now);
    }
    // Accounts without sessions get no entry, so an empty feed means that nothing is running.
    if (!sessions.empty()) feed[account.id] = std::move(sessions);
  }
  const bool any_busy = std::any_of(feed.begin(), feed.end(), [](const auto& entry) {
    return std::any_of(entry.second.begin(), entry.second.end(),
                       [](const NotchSession& session) { return session.state == SessionState::Busy; });
  });

  bool changed = false;
  {
    std::lock_guard lock(state.feed->mutex);
    NotchFeedState& part = state.feed->value;
    // A feed not stored yet compares as an empty one, so a first cycle that finds no sessions
    // emits nothing.
    changed = part.stored_feed.value_or(SessionMap{}) != feed;
    part.stored_feed = feed;
    part.any_busy = any_busy;
  }
  if (!changed) return false;
  // The event is sent after the mutex is released, so a listener that reads the feed does not wait
  // on this cycle.
  if (auto app = state.app.lock()) app->emit("notch://sessions", feed_json(feed));
  return true;
}

void notch_sessions_loop(NotchState state) {
  while (state.run->running()) {
    // A cycle that throws is logged and the loop goes on; uncaught, the exception would end the
    // feed for good.
    try {
      run_feed_cycle(state);
    } catch (const std::exception& error) {
      log_line(std::string("[notch] ciclo de sessoes falhou: ") + error.what());
    } catch (...) {
      log_line("[notch] ciclo de sessoes falhou");
    }
    // A false answer means the run ended during the pause, so no further cycle starts.
    if (!state.run->sleep_while_running(state.services->feed_period)) break;
  }
}

}  // namespace quenda::notch
