/*
 * Recognizes coding agents among the processes of a terminal's shell and finds the session each
 * supported one has open. detect_agent_session reads the processes through the inspector, names
 * each agent from its program or arguments, and then looks for the session: a file named by the
 * pid for Claude Code, a rollout file for Codex. The candidate closest to the shell is answered,
 * together with the folder and arguments needed to resume it. Separately,
 * read_claude_session_state and codex_turn_state read an agent's own files to tell whether it is
 * working, waiting or done. Values that are missing or malformed give an empty result instead of
 * an exception from the JSON parser.
 */
#include "workspace/terminal/agents.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "lib/display_path.h"
#include "lib/read_file.h"
#include "lib/strict_json.h"
#include "lib/utf8.h"
#include "notch/accounts.h"
#include "workspace/journal/journal.h"
#include "workspace/journal/saved_meta.h"
#include "workspace/terminal/shell.h"

namespace quenda::terminal {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct AgentName {
  std::string_view display;
  std::array<std::string_view, 2> accepted;  // an empty second name stands for none
};

// Accepted names must be lower case and without a script extension, because they are compared with
// the output of normalized_name.
constexpr AgentName kAgentNames[] = {
    {kClaudeCode, {"claude", "claude-code"}},
    {kCodex, {"codex", "codex-cli"}},
    {"Gemini CLI", {"gemini", "gemini-cli"}},
    {"Aider", {"aider", "aider-chat"}},
    {"OpenCode", {"opencode", "opencode-ai"}},
    {"Cursor Agent", {"cursor-agent", ""}},
    {"Copilot CLI", {"copilot", "github-copilot-cli"}},
    {"Goose", {"goose", ""}},
    {"Amp", {"amp", "amp-cli"}},
    {"Crush", {"crush", ""}},
    {"Kiro", {"kiro", "kiro-cli"}},
    {"Droid", {"droid", ""}},
    {"Cline", {"cline", ""}},
    {"Qwen Code", {"qwen", "qwen-code"}},
    {"Ollama", {"ollama", ""}},
};

constexpr std::string_view kInterpreters[] = {"node", "bun", "deno", "python", "python3",
                                              "npx", "uv", "uvx", "tsx", "ts-node"};
constexpr std::string_view kScriptExtensions[] = {"js", "py", "ts", "sh", "mjs",
                                                  "cjs", "exe", "cmd", "bat"};
// Counts the arguments after the interpreter itself, skipped options included.
constexpr std::size_t kInterpreterArgsLooked = 4;
constexpr std::uintmax_t kSessionFileLimit = 65'536;
constexpr std::size_t kRolloutLineLimit = 65'536;
constexpr std::size_t kWalkEntryLimit = 4096;
constexpr std::uint64_t kRolloutTail = 262'144;
// The distance given to a process whose chain of parents does not lead to the shell, and the limit
// on steps, which ends a walk through a cycle.
constexpr int kFarFromShell = 1024;

template <class List>
bool contains(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view text) {
  // Taking the character as unsigned matters: isspace is undefined for the negative values that
  // bytes above 0x7F have where char is signed.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// "Claude.EXE" becomes "claude". One known extension at most is removed, and an unknown one stays,
// so "python3.11" is left whole.
std::string normalized_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  std::size_t dot = lower.rfind('.');
  if (dot != std::string::npos && contains(kScriptExtensions, std::string_view(lower).substr(dot + 1))) {
    lower.resize(dot);
  }
  return lower;
}

// Splits at both kinds of slash and keeps empty pieces: "/usr/bin/codex" gives "", "usr", "bin"
// and "codex". The list holds at least one piece even for an empty text, which base_name relies on
// when it takes the last.
std::vector<std::string_view> path_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of("/\\", start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

std::string_view base_name(std::string_view text) {
  std::string_view last = path_pieces(text).back();
  // A text ending in a separator has an empty last piece and is answered whole.
  return last.empty() ? text : last;
}

// The first argument is tried after the program file because a script may run under an
// interpreter's file yet carry its own name there: program "/usr/bin/node" with first argument
// "claude" counts as Claude Code.
std::optional<std::string_view> own_agent(const ProcessDetails& details) {
  if (auto agent = agent_cli_name(base_name(details.exe))) return agent;
  if (!details.args.empty()) return agent_cli_name(base_name(details.args[0]));
  return std::nullopt;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

std::optional<std::string> read_small_regular_file(const fs::path& path, std::uintmax_t limit) {
  const RegularFileBytes read = read_regular_file(path, {.limit = static_cast<std::size_t>(limit)});
  return read.bytes;
}

// A null value counts as absent, and so does a lookup in something that is not an object. Callers
// can therefore chain lookups without checking types first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::optional<std::uint64_t> unsigned_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A signed value is accepted when it is not negative; fractions such as 3.0 are refused.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The session id of a rollout file name ("rollout-...-<uuid>.jsonl"), in lower case.
std::optional<std::string> rollout_session_id(std::string_view name) {
  constexpr std::string_view prefix = "rollout-", suffix = ".jsonl";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // Guards the subtraction below: the prefix, 36 characters of id and the suffix need at least 8 +
  // 36 + 6 = 50 characters. The id is counted back from the end because the text before it may
  // contain hyphens too.
  if (name.size() < prefix.size() + 36 + suffix.size()) return std::nullopt;
  std::string_view id = name.substr(name.size() - suffix.size() - 36, 36);
  if (!is_uuid(id)) return std::nullopt;
  return ascii_lower(id);
}

bool lies_inside(const fs::path& file, const fs::path& folder) {
  // Compares whole path components, so "sessions-old/a" does not count as inside "sessions", as it
  // would by comparing characters.
  auto f = file.begin();
  for (auto part = folder.begin(); part != folder.end(); ++part, ++f) {
    if (part->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *part) return false;
  }
  return f != file.end();
}

std::optional<std::uint64_t> modified_seconds(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  // A time before 1970 becomes 0, since the cast would turn a negative one into a huge number.
  return status.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_sec);
}

// Reads at most 64 KiB and cuts at the first line feed. A longer first record arrives incomplete,
// so it does not parse and rollout_matches refuses the file. Text that is not valid UTF-8,
// including a character split by the limit, gives nothing.
std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  line.resize(kRolloutLineLimit);
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t feed = line.find('\n');
  if (feed != std::string::npos) line.resize(feed);
  if (!is_valid_utf8(line)) return std::nullopt;
  return line;
}

// Whether the first record of the rollout file opens a session of this id in this folder.
bool rollout_matches(const fs::path& file, std::string_view id, const fs::path& canonical_cwd) {
  std::optional<std::string> line = first_line(file);
  if (!line) return false;
  std::optional<Json> record = parse_json_without_repeated_keys(*line);
  if (!record || text_of(member(*record, "type")) != "session_meta") return false;
  const Json* payload = member(*record, "payload");
  if (!payload || !payload->is_object()) return false;
  // The id inside the record is optional, but when present it must agree with the one in the file
  // name, ignoring case.
  if (const Json* given = member(*payload, "id")) {
    std::optional<std::string> payload_id = text_of(given);
    if (!payload_id || !is_uuid(*payload_id) || ascii_lower(*payload_id) != id) return false;
  }
  std::optional<std::string> cwd = text_of(member(*payload, "cwd"));
  if (!cwd) return false;
  // Both folders are compared in canonical form, so a session started through a link still
  // matches. A recorded folder that no longer exists cannot be resolved and fails.
  std::optional<fs::path> resolved = canonical_of(*cwd);
  return resolved && *resolved == canonical_cwd;
}

// The newest rollout file under `sessions`, modified since the process started, whose first
// record names `cwd`. The walk stops after 4096 entries.
std::optional<std::pair<fs::path, std::string>> newest_rollout(const fs::path& sessions,
                                                               const fs::path& canonical_cwd,
                                                               std::uint64_t started) {
  std::optional<std::pair<fs::path, std::string>> best;
  std::uint64_t best_time = 0;
  // Folders still to be read, taken from the back, so the walk needs no recursion. A folder that
  // cannot be listed ends its own loop and the walk goes on with the rest.
  std::vector<fs::path> folders{sessions};
  std::size_t seen = 0;
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      // At the limit the best match so far is answered, which may not be the newest in the whole
      // tree.
      if (++seen > kWalkEntryLimit) return best;
      std::error_code type_error;
      // The status of the entry itself, not of a link's target, so links are skipped and cannot
      // lead the walk out of the tree or round in a circle.
      fs::file_status status = it->symlink_status(type_error);
      if (type_error || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      std::optional<std::string> id = rollout_session_id(it->path().filename().string());
      if (!id) continue;
      std::optional<std::uint64_t> modified = modified_seconds(it->path());
      // The tests run from cheap to costly: name, then time, and the file is opened only if it
      // could replace the best. On equal times the one found first stays.
      if (!modified || *modified < started) continue;
      if (best && *modified <= best_time) continue;
      if (!rollout_matches(it->path(), *id, canonical_cwd)) continue;
      best = std::pair(it->path(), *id);
      best_time = *modified;
    }
  }
  return best;
}

// A process that may be an agent. The start time is in seconds since 1970, as the comparisons with
// file times and with "startedAt" require.
struct Candidate {
  Pid pid;
  std::uint64_t start_time;
};

// Reads sessions/<pid>.json in the agent's configuration folder. The pid, kind and start time are
// checked when the file gives them, and one that disagrees or has the wrong type refuses the file;
// a valid session id is required.
std::optional<DetectedSession> claude_session(const ProcessInspector& inspector,
                                              const Candidate& candidate,
                                              const ProcessDetails& details,
                                              const fs::path& home) {
  std::optional<AgentConfig> config = agent_config_dir_of(details, kClaudeCode, home);
  if (!config) return std::nullopt;
  fs::path file = fs::path(config->config_dir) / "sessions" / (std::to_string(candidate.pid) + ".json");
  std::optional<std::string> text = read_small_regular_file(file, kSessionFileLimit);
  if (!text) return std::nullopt;
  std::optional<Json> document = parse_json_without_repeated_keys(*text);
  if (!document || !document->is_object()) return std::nullopt;
  if (const Json* pid = member(*document, "pid")) {
    if (unsigned_of(pid) != candidate.pid) return std::nullopt;
  }
  if (const Json* kind = member(*document, "kind")) {
    if (text_of(kind) != "interactive") return std::nullopt;
  }
  // The file gives milliseconds and the process seconds, with five seconds of slack. For a process
  // started at 1000, a value of 995000 passes (995 + 5 = 1000), while 994999 is refused (994 + 5 =
  // 999).
  if (const Json* started = member(*document, "startedAt")) {
    std::optional<std::uint64_t> ms = unsigned_of(started);
    // A file left by an earlier process with the same pid started before this one.
    if (!ms || *ms / 1000 + 5 < candidate.start_time) return std::nullopt;
  }
  std::optional<std::string> id = text_of(member(*document, "sessionId"));
  if (!id || !is_uuid(*id)) return std::nullopt;

  DetectedSession found;
  found.source = DetectedSession::Source::ClaudeSessionFile;
  found.file = file;
  AgentSession& session = found.session;
  session.agent = std::string(kClaudeCode);
  session.session_id = *id;
  std::optional<std::string> cwd = text_of(member(*document, "cwd"));
  if (cwd && valid_agent_text(*cwd)) {
    session.cwd = cwd;
  } else {
    session.cwd = inspector.process_cwd(candidate.pid);
  }
  // The folder is recorded only when the environment named it; otherwise the field is left unset
  // and the default applies.
  if (config->explicit_folder) session.config_dir = config->config_dir;
  session.profile_name = config->profile_name;
  session.args = resume_args(details.args, claude_flag_table());
  return found;
}

// Finds the rollout file in two ways. One the process holds open is direct evidence and is tried
// first; the walk over the sessions folder is a fallback that needs the process's working folder.
// With neither, there is no session to report.
std::optional<DetectedSession> codex_session(const ProcessInspector& inspector,
                                             const Candidate& candidate,
                                             const ProcessDetails& details, const fs::path& home) {
  std::optional<AgentConfig> config = agent_config_dir_of(details, kCodex, home);
  if (!config) return std::nullopt;
  fs::path sessions = fs::path(config->config_dir) / "sessions";
  std::optional<std::string> cwd = inspector.process_cwd(candidate.pid);

  std::optional<std::pair<fs::path, std::string>> rollout;
  for (const std::string& open : inspector.process_open_files(candidate.pid)) {
    fs::path file(open);
    if (!lies_inside(file, sessions)) continue;
    if (auto id = rollout_session_id(file.filename().string())) {
      rollout = std::pair(file, *id);
      break;
    }
  }
  if (!rollout && cwd) {
    if (std::optional<fs::path> canonical_cwd = canonical_of(*cwd)) {
      rollout = newest_rollout(sessions, *canonical_cwd, candidate.start_time);
    }
  }
  if (!rollout) return std::nullopt;

  DetectedSession found;
  found.source = DetectedSession::Source::CodexRollout;
  found.file = rollout->first;
  AgentSession& session = found.session;
  session.agent = std::string(kCodex);
  session.session_id = rollout->second;
  session.cwd = cwd;
  if (config->explicit_folder) session.config_dir = config->config_dir;
  session.profile_name = config->profile_name;
  session.args = resume_args(details.args, codex_flag_table());
  return found;
}

// Counts the steps from a process up to the shell. With shell 10, its child 20 and that child's
// child 30, the answer for 30 is 2. An unknown parent on the way gives kFarFromShell.
int distance_to_shell(Pid pid, Pid shell, const std::map<Pid, Pid>& parents) {
  int steps = 0;
  while (pid != shell) {
    auto found = parents.find(pid);
    if (found == parents.end() || ++steps >= kFarFromShell) return kFarFromShell;
    pid = found->second;
  }
  return steps;
}

std::optional<std::uint64_t> parse_proc_start(std::string_view text) {
  std::istringstream words{std::string(text)};
  // Rejoins the words with single spaces, so padding such as "Jan  1" does not matter.
  std::string joined, word;
  while (words >> word) joined += (joined.empty() ? "" : " ") + word;
  std::tm when{};
  const char* end = ::strptime(joined.c_str(), "%a %b %d %H:%M:%S %Y", &when);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // The text is read as UTC and answered in milliseconds: "Thu Jan 1 00:00:10 1970" gives 10000. A
  // time at or before 1970 gives 0, and text left over after the year gives nothing.
  std::time_t seconds = ::timegm(&when);
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds) * 1000;
}

}  // namespace

std::optional<std::string_view> agent_cli_name(std::string_view name) {
  std::string normalized = normalized_name(name);
  for (const AgentName& row : kAgentNames) {
    for (std::string_view accepted : row.accepted) {
      // The empty second names in the table must be skipped: a name such as ".exe" normalizes to
      // an empty text and would otherwise match one of them.
      if (!accepted.empty() && accepted == normalized) return row.display;
    }
  }
  return std::nullopt;
}

// Tries the process's own name first. For a known interpreter it then looks through the first four
// arguments, piece by piece, so "node /opt/codex/bin/run.js" is Codex by its folder. Arguments
// with a single leading dash are passed over but still use up one of the four.
std::optional<std::string_view> process_agent_name(const ProcessDetails& details) {
  if (auto agent = own_agent(details)) return agent;
  std::string_view runner = !details.args.empty() ? std::string_view(details.args[0]) : details.exe;
  if (!contains(kInterpreters, normalized_name(base_name(runner)))) return std::nullopt;
  std::size_t last = std::min(details.args.size(), kInterpreterArgsLooked + 1);
  for (std::size_t i = 1; i < last; ++i) {
    std::string_view arg = details.args[i];
    if (arg == "-" || (arg.starts_with('-') && !arg.starts_with("--"))) continue;
    for (std::string_view piece : path_pieces(arg)) {
      if (piece.empty()) continue;
      if (auto agent = agent_cli_name(piece)) return agent;
    }
  }
  return std::nullopt;
}

// An agent recognized through an interpreter's arguments may be a launcher whose child is the real
// program. The first descendant that carries the agent's name itself supplies the details; without
// one, the details given are answered unchanged.
ProcessDetails resolve_agent_process(const ProcessInspector& inspector, Pid pid,
                                     const ProcessDetails& details, std::string_view agent,
                                     ProcessDetailsCache& cache) {
  if (own_agent(details)) return details;
  for (Pid below : inspector.process_descendants(pid)) {
    std::optional<ProcessInfo> info = inspector.process_info(below);
    if (!info) continue;
    std::optional<ProcessDetails> found = process_details_cached(cache, inspector, below, info->start_time);
    if (found && own_agent(*found) == agent) return *found;
  }
  return details;
}

std::optional<AgentConfig> agent_config_dir_of(const ProcessDetails& details, std::string_view agent,
                                               const fs::path& home) {
  const char *folder_variable, *profile_variable, *default_folder;
  if (agent == kClaudeCode) {
    folder_variable = "CLAUDE_CONFIG_DIR", profile_variable = "CLAUDE_PROFILE";
    default_folder = ".claude";
  } else if (agent == kCodex) {
    folder_variable = "CODEX_HOME", profile_variable = "CODEX_PROFILE", default_folder = ".codex";
  } else {
    return std::nullopt;
  }
  auto variable = [&](const char* name) -> std::string {
    auto found = details.env.find(name);
    // Blanks around the value are dropped, so a variable holding nothing but spaces counts as
    // unset.
    return found == details.env.end() ? std::string() : trimmed(found->second);
  };
  AgentConfig config;
  std::string given = variable(folder_variable);
  config.explicit_folder = !given.empty();
  fs::path folder = config.explicit_folder ? fs::path(given) : home / default_folder;
  // Links are resolved when the folder exists; a folder not yet created keeps the path it was
  // given.
  if (std::optional<fs::path> resolved = canonical_of(folder)) folder = *resolved;
  config.config_dir = display_path(folder);
  config.profile = notch::profile_slug(folder);
  std::string profile = variable(profile_variable);
  if (!profile.empty()) config.profile_name = profile;
  return config;
}

std::vector<std::string> resume_args(const std::vector<std::string>& args,
                                     const ResumeFlagTable& table) {
  if (args.empty()) return {};
  std::string runner = ascii_lower(base_name(args[0]));
  if (runner.ends_with(".exe") || runner.ends_with(".cmd")) runner.resize(runner.size() - 4);
  bool interpreted = runner == "bun" || runner == "node" || runner == "deno" ||
                     runner == "python" || runner == "python3";
  // What comes before the agent's own arguments is dropped: the program alone, or the interpreter
  // and its script. "node cli.js --model x" and "claude --model x" both leave "--model x" for the
  // filter.
  std::size_t skip = interpreted ? 2 : 1;
  if (args.size() <= skip) return {};
  return filter_resume_flags(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(skip),
                                                      args.end()),
                             table);
}

std::optional<DetectedSession> detect_agent_session(const ProcessInspector& inspector, Pid shell,
                                                    const std::vector<Pid>& pids,
                                                    ProcessDetailsCache& cache,
                                                    const fs::path& home) {
  // Completed for every process in the list before distances are measured, since a process may be
  // listed ahead of its parent. Processes that have already ended give no information and are left
  // out.
  std::map<Pid, Pid> parents;
  std::vector<Candidate> candidates;
  for (Pid pid : pids) {
    std::optional<ProcessInfo> info = inspector.process_info(pid);
    if (!info) continue;
    parents[pid] = info->parent;
    if (pid != shell) candidates.push_back({pid, info->start_time});
  }
  std::optional<DetectedSession> nearest;
  int nearest_distance = 0;
  for (const Candidate& candidate : candidates) {
    std::optional<ProcessDetails> details =
        process_details_cached(cache, inspector, candidate.pid, candidate.start_time);
    if (!details) continue;
    std::optional<std::string_view> agent = process_agent_name(*details);
    // Stays empty for agents other than Claude Code and Codex: they can be named, but no session
    // is looked up for them.
    std::optional<DetectedSession> found;
    if (agent == kClaudeCode) {
      found = claude_session(inspector, candidate, *details, home);
    } else if (agent == kCodex) {
      found = codex_session(inspector, candidate, *details, home);
    }
    if (!found) continue;
    int distance = distance_to_shell(candidate.pid, shell, parents);
    // A strict comparison, so of two sessions equally far from the shell the one listed first is
    // kept.
    if (!nearest || distance < nearest_distance) {
      nearest = std::move(found);
      nearest_distance = distance;
    }
  }
  return nearest;
}

std::string_view turn_state_word(TurnState state) noexcept {
  switch (state) {
    case TurnState::Busy: return "busy";
    case TurnState::Waiting: return "waiting";
    case TurnState::Done: return "done";
    case TurnState::Idle: break;
  }
  return "idle";
}

std::optional<ClaudeSessionState> read_claude_session_state(std::string_view text) {
  // Parses without exceptions; broken text comes back as a discarded value. An object without a
  // usable pid and cwd is refused as well.
  Json document = Json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  std::optional<std::uint64_t> pid = unsigned_of(member(document, "pid"));
  std::optional<std::string> cwd = text_of(member(document, "cwd"));
  if (!pid || !cwd) return std::nullopt;
  ClaudeSessionState state;
  state.pid = *pid;
  state.cwd = *cwd;

  std::string status = text_of(member(document, "status")).value_or("");
  std::string tempo = text_of(member(document, "tempo")).value_or("");
  state.known = true;
  // Waiting is tested before busy, so a file that says "blocked" and "busy" at once counts as
  // waiting.
  if (tempo == "blocked" || status == "waiting") {
    state.state = TurnState::Waiting;
  } else if (tempo == "active" || status == "busy") {
    state.state = TurnState::Busy;
  } else {
    state.state = TurnState::Idle;
    // Idle is also the answer when neither field holds a recognized word; known is then false, so
    // the caller can tell a stated idle from an assumed one.
    state.known = tempo == "idle" || status == "idle";
  }

  // Times are in milliseconds. The start comes from "startedAt", else from the text in
  // "procStart"; the status time falls back from its own field to "updatedAt", then to the start,
  // and finally to 0.
  state.start_ms = unsigned_of(member(document, "startedAt"));
  if (!state.start_ms) {
    if (auto proc_start = text_of(member(document, "procStart"))) state.start_ms = parse_proc_start(*proc_start);
  }
  std::optional<std::uint64_t> status_time = unsigned_of(member(document, "statusUpdatedAt"));
  if (!status_time) status_time = unsigned_of(member(document, "updatedAt"));
  if (!status_time) status_time = state.start_ms;
  state.status_ms = status_time.value_or(0);

  std::string entrypoint = text_of(member(document, "entrypoint")).value_or("cli");
  state.surface = entrypoint == "local-agent"                                        ? "agent"
                  : entrypoint == "claude-vscode"                                    ? "vscode"
                  : entrypoint == "claude-desktop" || entrypoint == "claude-desktop-3p" ? "desktop"
                                                                                     : "terminal";

  std::string name = trimmed(text_of(member(document, "name")).value_or(""));
  if (name.empty()) {
    std::vector<std::string_view> pieces = path_pieces(state.cwd);
    // Searched from the end past empty pieces, so "/home/u/app/" is named "app". For "/" each
    // piece is empty, and the whole path becomes the name.
    auto last = std::find_if(pieces.rbegin(), pieces.rend(), [](std::string_view p) { return !p.empty(); });
    name = last != pieces.rend() ? std::string(*last) : state.cwd;
  }
  state.name = name;
  state.session_id = text_of(member(document, "sessionId"));
  state.waiting_for = text_of(member(document, "waitingFor"));
  if (!state.waiting_for) state.waiting_for = text_of(member(document, "needs"));
  return state;
}

// Replays the turn events in the last 256 KiB of the rollout, and the latest one decides. An
// aborted turn clears the state, so the answer is then empty, just as when the tail holds no turn
// event.
std::optional<TurnState> codex_turn_state(const fs::path& rollout) {
  std::optional<journal::FileTail> tail = journal::tail_file(rollout, kRolloutTail);
  if (!tail) return std::nullopt;
  std::optional<TurnState> state;
  // The tail can begin in the middle of a character, so invalid bytes are replaced before parsing.
  std::istringstream lines(lossy_utf8(tail->bytes));
  std::string line;
  while (std::getline(lines, line)) {
    Json record = Json::parse(line, nullptr, false);
    // A line cut at the start of the tail, or one still being written, does not parse and is
    // passed over.
    if (record.is_discarded() || text_of(member(record, "type")) != "event_msg") continue;
    const Json* payload = member(record, "payload");
    std::optional<std::string> type = payload ? text_of(member(*payload, "type")) : std::nullopt;
    if (type == "task_started") {
      state = TurnState::Busy;
    } else if (type == "task_complete") {
      state = TurnState::Done;
    } else if (type == "turn_aborted") {
      state = std::nullopt;
    }
  }
  return state;
}

}  // namespace quenda::terminal
