/*
 * Gathers the plan usage of Claude and Codex from files on disk into one list, Claude profiles
 * first. UsageCache::read drives it: Claude numbers come from status-line records, Codex numbers
 * from the end of the newest session file of each Codex folder. Two timed caches, each under its
 * own lock, spare the disk: one holds the finished answer, the other the choice of session files.
 * A file that cannot be read or breaks the rules yields no entry instead of an error, so it does
 * not hide the others.
 */
#include "workspace/ai/usage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "lib/clock.h"
#include "lib/dir_paths.h"
#include "lib/display_path.h"
#include "lib/read_file.h"
#include "lib/strict_json.h"
#include "lib/utf8.h"
#include "notch/accounts.h"
#include "workspace/terminal/shell.h"

namespace quenda::ai {

namespace {

namespace fs = std::filesystem;
using Json = host::Json;

// How long a finished answer is given out again before the files are read anew.
constexpr std::chrono::seconds kAnswerFor{2};
// Walking the folders is kept apart from reading the files: within these 15 s the chosen files are
// still read again for each new answer, but a newly created session file may go unnoticed.
constexpr std::chrono::seconds kCodexScanFor{15};
constexpr std::size_t kCodexDayFolders = 3;
// 256 KiB, counted from the end of a session file; a rate-limit line that lies further back is not
// found.
constexpr std::uintmax_t kCodexTailBytes = 262'144;
// Searched as raw text, quotes included, so that lines without the key need no parsing.
constexpr std::string_view kRateLimitsKey = "\"rate_limits\"";

// A status-line record that breaks the record's rules.
struct Unreadable {};

// Blank text in a record counts as absent. The characters are spelled out, so the result does not
// depend on the locale as isspace would.
bool holds_more_than_blanks(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f';
  });
}

// The pointer leads into `object` and is good as long as that value lives unchanged. A value that
// is not an object has no members, so the answer is null there too.
const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Text or null; absent is none.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw Unreadable{};
  return value->get<std::string>();
}

// A number or null; absent is none. Whole numbers are accepted and widened, so 42 reads as 42.0.
std::optional<double> optional_number(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number()) throw Unreadable{};
  return value->get<double>();
}

// A non-negative integer or null; absent is none.
std::optional<std::uint64_t> optional_count(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The JSON library stores a whole number without a minus sign as unsigned, so 5 passes while -5
  // and 5.0 are refused.
  if (!value->is_number_unsigned()) throw Unreadable{};
  return value->get<std::uint64_t>();
}

// A non-negative integer; absent is 0, null is refused.
std::uint64_t count_or_zero(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return 0;
  if (!value->is_number_unsigned()) throw Unreadable{};
  return value->get<std::uint64_t>();
}

// An array; absent is empty, null is refused.
const Json& array_member(const Json& object, const char* key) {
  // Static because the caller receives a reference, which must outlive this call.
  static const Json empty = Json::array();
  const Json* value = member(object, key);
  if (value == nullptr) return empty;
  if (!value->is_array()) throw Unreadable{};
  return *value;
}

// A wrong type in one session throws, and read_statusline_file then drops the whole record, not
// just that session.
UsageSession read_session(const Json& value) {
  if (!value.is_object()) throw Unreadable{};
  UsageSession session;
  session.session_id = optional_text(value, "sessionId");
  session.cwd = optional_text(value, "cwd");
  session.model = optional_text(value, "model");
  session.effort = optional_text(value, "effort");
  session.context_used_percent = optional_number(value, "contextUsedPercent");
  session.context_window_size = optional_count(value, "contextWindowSize");
  session.cost_usd = optional_number(value, "costUsd");
  session.updated_at_ms = count_or_zero(value, "updatedAtMs");
  return session;
}

UsageWindow read_window(const Json& value) {
  if (!value.is_object()) throw Unreadable{};
  std::optional<std::string> id = optional_text(value, "id");
  std::optional<std::string> label = optional_text(value, "label");
  std::optional<double> used = optional_number(value, "usedPercent");
  // These three are required; the window's length and reset time may be missing.
  if (!id || !label || !used) throw Unreadable{};
  return {*id, *label, *used, optional_count(value, "windowMinutes"), optional_count(value, "resetsAtMs")};
}

// Rounds halves away from zero, as the Codex labels do.
std::uint64_t rounded_quotient(std::uint64_t value, std::uint64_t divisor) {
  // Adding half the divisor first turns the cut-off of integer division into rounding: 90 minutes
  // in hours is (90 + 30) / 60 = 2.
  return (value + divisor / 2) / divisor;
}

// 300 minutes gives "5 h", 1440 gives "1 d" and 10080, a full week, gives "Semana". The limit of
// 9999 lets lengths just short of a week stay in days: (9999 + 720) / 1440 = 7.
std::string codex_window_label(std::optional<std::uint64_t> minutes) {
  if (!minutes) return "Plano";
  if (*minutes <= 60) return std::to_string(*minutes) + " min";
  if (*minutes < 1440) return std::to_string(rounded_quotient(*minutes, 60)) + " h";
  if (*minutes <= 9999) return std::to_string(rounded_quotient(*minutes, 1440)) + " d";
  return "Semana";
}

// Compared in member order, seconds first, so two files written within the same second are still
// told apart.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

std::optional<FileTime> modification_time(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return FileTime{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

std::uint64_t epoch_ms_of(const FileTime& time) {
  // A time before 1970 would wrap round to a huge unsigned number. It becomes 0 instead, which
  // is_stale takes as unknown.
  if (time.seconds < 0) return 0;
  return static_cast<std::uint64_t>(time.seconds) * 1000 + static_cast<std::uint64_t>(time.nanoseconds) / 1'000'000;
}

// The ".jsonl" file of the three newest day folders with the latest modification time.
std::optional<fs::path> newest_session_file(const fs::path& sessions) {
  // The first three day folders met are taken, so "newest" rests on list_dir_paths giving later
  // names first. The count runs across month and year borders: 2025/01/01 can be followed by
  // 2024/12/31.
  std::vector<fs::path> days;
  for (const fs::path& year : list_dir_paths(sessions)) {
    for (const fs::path& month : list_dir_paths(year)) {
      for (const fs::path& day : list_dir_paths(month)) {
        days.push_back(day);
        if (days.size() == kCodexDayFolders) break;
      }
      // A break leaves just one loop, so the count is tested again at each level.
      if (days.size() == kCodexDayFolders) break;
    }
    if (days.size() == kCodexDayFolders) break;
  }
  std::optional<fs::path> newest;
  std::optional<FileTime> newest_time;
  // Modification times decide across the three days: a session begun yesterday and still being
  // written wins over one begun today and left.
  for (const fs::path& day : days) {
    std::error_code error;
    for (fs::directory_iterator it(day, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() != ".jsonl") continue;
      std::optional<FileTime> time = modification_time(it->path());
      if (!time) continue;
      // Strictly later, so on equal times the first file met stays.
      if (!newest_time || *time > *newest_time) {
        newest = it->path();
        newest_time = time;
      }
    }
  }
  return newest;
}

// A folder that cannot be resolved keeps its given spelling and can still be compared with others.
fs::path canonical_or_same(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  return error ? folder : resolved;
}

// The end of a session file: rate limits are written at every turn, so the last ones are near it.
std::optional<std::string> read_tail(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  // A file of 300,000 bytes is read from offset 300,000 - 262,144 = 37,856; a shorter one is read
  // from its beginning.
  const std::streamoff start = size > static_cast<std::streamoff>(kCodexTailBytes)
                                   ? size - static_cast<std::streamoff>(kCodexTailBytes)
                                   : 0;
  in.seekg(start);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // The cut can fall inside a UTF-8 character, so broken bytes are replaced before the text is
  // searched and parsed.
  return lossy_utf8(bytes.str());
}

std::optional<std::string_view> last_line_with_rate_limits(std::string_view text) {
  std::size_t end = text.size();
  while (true) {
    // Walks backwards line by line. For "a\nb\n" the first round sees the empty piece after the
    // last break, the second sees "b", the third "a". Testing for 0 keeps end - 1 from wrapping
    // round when the text is empty or begins with a break.
    const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    // The answer points into `text`, so the caller has to keep the tail alive while it uses the
    // line.
    if (line.find(kRateLimitsKey) != std::string_view::npos) return line;
    if (newline == std::string_view::npos) return std::nullopt;
    end = newline;
  }
}

void write_optional(Json& record, const char* key, const std::optional<std::string>& text) {
  record[key] = text ? Json(*text) : Json(nullptr);
}

// JSON has no way to write infinity or NaN, so null takes their place.
Json finite_or_null(double number) { return std::isfinite(number) ? Json(number) : Json(nullptr); }

Json session_json(const UsageSession& session) {
  Json record = Json::object();
  write_optional(record, "sessionId", session.session_id);
  write_optional(record, "cwd", session.cwd);
  write_optional(record, "model", session.model);
  // From here on, unknown values are left out, while the three above are written as null; a reader
  // of the record meets both forms.
  if (session.effort) record["effort"] = *session.effort;
  if (session.context_used_percent) record["contextUsedPercent"] = finite_or_null(*session.context_used_percent);
  if (session.context_window_size) record["contextWindowSize"] = *session.context_window_size;
  if (session.cost_usd) record["costUsd"] = finite_or_null(*session.cost_usd);
  record["updatedAtMs"] = session.updated_at_ms;
  return record;
}

}  // namespace

bool is_stale(std::uint64_t updated_at_ms, std::uint64_t now) noexcept {
  if (updated_at_ms == 0) return true;
  // A time ahead of `now` counts as age 0, since the unsigned subtraction would otherwise wrap
  // round and make the record look very old. An age of exactly kStaleAfterMs is still fresh.
  return (now > updated_at_ms ? now - updated_at_ms : 0) > kStaleAfterMs;
}

Json usage_windows_json(const std::vector<UsageWindow>& windows) {
  Json list = Json::array();
  for (const UsageWindow& window : windows) {
    Json record = Json::object();
    record["id"] = window.id;
    record["label"] = window.label;
    record["usedPercent"] = finite_or_null(window.used_percent);
    record["windowMinutes"] = window.window_minutes ? Json(*window.window_minutes) : Json(nullptr);
    record["resetsAtMs"] = window.resets_at_ms ? Json(*window.resets_at_ms) : Json(nullptr);
    list.push_back(std::move(record));
  }
  return list;
}

Json agent_usage_json(const AgentUsage& usage) {
  Json record = Json::object();
  record["agent"] = usage.agent;
  record["profile"] = usage.profile;
  write_optional(record, "configDir", usage.config_dir);
  write_optional(record, "profileName", usage.profile_name);
  write_optional(record, "model", usage.model);
  Json sessions = Json::array();
  for (const UsageSession& session : usage.sessions) sessions.push_back(session_json(session));
  record["sessions"] = std::move(sessions);
  write_optional(record, "plan", usage.plan);
  record["windows"] = usage_windows_json(usage.windows);
  record["updatedAtMs"] = usage.updated_at_ms;
  record["stale"] = usage.stale;
  record["source"] = usage.source;
  return record;
}

// The fallbacks fill in what the record leaves out or holds as blanks. None is answered when the
// file cannot be read, a value has the wrong type, or no window is listed.
std::optional<AgentUsage> read_statusline_file(const fs::path& file, std::string fallback_profile,
                                               const std::optional<fs::path>& fallback_config_dir,
                                               std::string_view source) {
  // The status-line script writes these in our data folder: no link is followed, no FIFO waited on.
  const RegularFileBytes read = read_regular_file(file, {.follow_links = false});
  if (!read.bytes) {
    log_refused_file(file, read.error, RegularFileRead{}.limit);
    return std::nullopt;
  }
  const std::optional<std::string>& text = read.bytes;
  // A repeated key is refused because which of its values counts would depend on the parser.
  const std::optional<Json> record = parse_json_without_repeated_keys(*text);
  if (!record || !record->is_object()) return std::nullopt;

  AgentUsage usage;
  std::optional<std::string> profile, config_dir, profile_name, model;
  try {
    profile = optional_text(*record, "profile");
    profile_name = optional_text(*record, "profileName");
    config_dir = optional_text(*record, "configDir");
    model = optional_text(*record, "model");
    usage.plan = optional_text(*record, "plan");
    usage.updated_at_ms = count_or_zero(*record, "updatedAtMs");
    for (const Json& session : array_member(*record, "sessions")) usage.sessions.push_back(read_session(session));
    for (const Json& window : array_member(*record, "windows")) usage.windows.push_back(read_window(window));
  } catch (const Unreadable&) {
    return std::nullopt;
  }
  // Sessions alone are not enough. When no record in the folder has windows, UsageCache::read
  // turns to the single legacy file.
  if (usage.windows.empty()) return std::nullopt;

  // Newest session first, as the model fallback below needs. The stable sort keeps the file's
  // order for equal times.
  std::stable_sort(usage.sessions.begin(), usage.sessions.end(),
                   [](const UsageSession& a, const UsageSession& b) { return a.updated_at_ms > b.updated_at_ms; });
  usage.agent = kClaudeAgent;
  usage.profile = profile && holds_more_than_blanks(*profile) ? *profile : std::move(fallback_profile);
  if (config_dir && holds_more_than_blanks(*config_dir)) {
    usage.config_dir = config_dir;
  } else if (fallback_config_dir) {
    usage.config_dir = display_path(*fallback_config_dir);
  }
  if (profile_name && holds_more_than_blanks(*profile_name)) usage.profile_name = profile_name;
  if (model && holds_more_than_blanks(*model)) {
    usage.model = model;
  } else if (!usage.sessions.empty()) {
    // The newest session may have no model either, and then the field stays empty; older sessions
    // are not asked.
    usage.model = usage.sessions.front().model;
  }
  usage.stale = is_stale(usage.updated_at_ms, now_ms());
  usage.source = source;
  return usage;
}

// Milder than read_window: an unusable value gives no window instead of an exception, and a count
// of the wrong type is left out while the window stays.
std::optional<UsageWindow> codex_rate_window(const Json& value, std::string_view id) {
  if (!value.is_object()) return std::nullopt;
  const Json* used = member(value, "used_percent");
  if (used == nullptr || !used->is_number()) return std::nullopt;
  UsageWindow window;
  window.id = id;
  window.used_percent = used->get<double>();
  if (const Json* minutes = member(value, "window_minutes"); minutes && minutes->is_number_unsigned()) {
    window.window_minutes = minutes->get<std::uint64_t>();
  }
  if (const Json* resets = member(value, "resets_at"); resets && resets->is_number_unsigned()) {
    const std::uint64_t seconds = resets->get<std::uint64_t>();
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Checked before multiplying, because unsigned overflow wraps silently. 1,700,000,000 s
    // becomes 1,700,000,000,000 ms, and a value too large to convert becomes the largest number.
    window.resets_at_ms = seconds > most / 1000 ? most : seconds * 1000;
  }
  window.label = codex_window_label(window.window_minutes);
  return window;
}

std::optional<AgentUsage> read_codex_session_file(const fs::path& file, const fs::path& config_dir) {
  // Taken before the content, so a write between the two steps can make the numbers look older
  // than they are, but not newer.
  const std::optional<FileTime> modified = modification_time(file);
  const std::optional<std::string> tail = read_tail(file);
  if (!tail) return std::nullopt;
  // Just the last such line is used; when it gives no windows, earlier lines are not tried.
  const std::optional<std::string_view> line = last_line_with_rate_limits(*tail);
  if (!line) return std::nullopt;
  const Json entry = Json::parse(*line, nullptr, false);
  if (entry.is_discarded()) return std::nullopt;

  const Json* limits = nullptr;
  static const Json::json_pointer nested("/payload/rate_limits");
  // The nested place is tried first, then the top level. Asking with a pointer answers false when
  // a step of the path is missing, where at() would throw.
  if (entry.contains(nested)) {
    limits = &entry.at(nested);
  } else if (entry.is_object()) {
    limits = member(entry, "rate_limits");
  }
  if (limits == nullptr) return std::nullopt;

  AgentUsage usage;
  for (const char* id : {"primary", "secondary"}) {
    // A rate_limits that is not an object, such as null, leaves the list empty and ends in no
    // usage.
    if (!limits->is_object()) break;
    if (const Json* value = member(*limits, id)) {
      if (std::optional<UsageWindow> window = codex_rate_window(*value, id)) usage.windows.push_back(*window);
    }
  }
  if (usage.windows.empty()) return std::nullopt;
  // Shortest window first, unknown lengths last: 300 minutes comes before 10080. Two unknown
  // lengths compare as equal, so primary stays ahead of secondary.
  std::stable_sort(usage.windows.begin(), usage.windows.end(), [](const UsageWindow& a, const UsageWindow& b) {
    if (!a.window_minutes) return false;
    return !b.window_minutes || *a.window_minutes < *b.window_minutes;
  });

  usage.agent = kCodexAgent;
  usage.profile = notch::profile_slug(config_dir);
  usage.config_dir = display_path(config_dir);
  if (const Json* plan = member(*limits, "plan_type"); plan && plan->is_string()) {
    usage.plan = plan->get<std::string>();
  }
  // The file's modification time serves as the time of the numbers. When it could not be read, 0
  // makes the record stale.
  usage.updated_at_ms = modified ? epoch_ms_of(*modified) : 0;
  usage.stale = is_stale(usage.updated_at_ms, now_ms());
  usage.source = kCodexSessionSource;
  return usage;
}

// Judges by the name alone and does not open the file. Letter case is ignored for ASCII letters;
// other bytes are compared as they are.
bool is_sensitive_file_name(std::string_view name) {
  if (name.empty()) return false;
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A leading dot is enough, so .env and .gitignore both count.
  if (lowered.front() == '.') return true;
  // Matching the start also catches copies and public halves, such as id_rsa.old and id_rsa.pub.
  for (std::string_view key : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"}) {
    if (lowered.starts_with(key)) return true;
  }
  // These count wherever they stand in the name: My-Token.txt matches, and so does tokenizer.cpp.
  for (std::string_view part : {"credential", "secret", "token", "service-account", "service_account",
                                "password", "private_key", "private-key"}) {
    if (lowered.find(part) != std::string::npos) return true;
  }
  for (std::string_view extension : {".pem", ".key", ".p12", ".pfx", ".keystore", ".kdbx"}) {
    if (lowered.ends_with(extension)) return true;
  }
  return false;
}

UsageCache::UsageCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// An empty function means the real clock; a given one lets the cache times be moved without
// waiting.
UsageCache::Clock::time_point UsageCache::now() const { return now_ ? now_() : Clock::now(); }

UsageCache::Newest UsageCache::codex_session_files(const fs::path& home,
                                                   const std::vector<fs::path>& codex_homes) {
  // Held during the whole scan, so calls that arrive together wait for one walk and share its
  // result.
  std::lock_guard lock(scan_mutex_);
  const Clock::time_point at = now();
  // A changed list of folders brings a new scan at once, even within the 15 s.
  if (scan_ && at - scan_->at < kCodexScanFor && scan_->codex_homes == codex_homes) return scan_->newest;

  struct Candidate {
    fs::path folder;
    fs::path sessions;
  };
  std::vector<Candidate> candidates;
  std::vector<fs::path> resolved;
  std::error_code error;
  for (fs::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == ".codex" || name.starts_with(".codex-")) {
      candidates.push_back({it->path(), it->path() / "sessions"});
      resolved.push_back(canonical_or_same(it->path()));
    }
  }
  for (const fs::path& folder : codex_homes) {
    fs::path canonical = canonical_or_same(folder);
    // A given folder that is a link to one already listed, or another spelling of it, is skipped,
    // so its usage is not reported twice.
    if (std::find(resolved.begin(), resolved.end(), canonical) != resolved.end()) continue;
    resolved.push_back(std::move(canonical));
    candidates.push_back({folder, folder / "sessions"});
  }
  std::erase_if(candidates, [](const Candidate& candidate) {
    std::error_code type_error;
    return !fs::is_directory(candidate.sessions, type_error);
  });
  // Directory order is unspecified; sorting by folder gives the answer a steady order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.folder != b.folder) return a.folder < b.folder;
    return a.sessions < b.sessions;
  });

  Newest newest;
  for (const Candidate& candidate : candidates) {
    if (std::optional<fs::path> file = newest_session_file(candidate.sessions)) {
      newest.emplace_back(candidate.folder, std::move(*file));
    }
  }
  // `at` was taken before the walk, so a slow scan uses up part of its own 15 s.
  scan_ = CodexScan{codex_homes, at, newest};
  return newest;
}

std::vector<AgentUsage> UsageCache::read(const fs::path& home, const fs::path& data,
                                         const std::vector<fs::path>& codex_homes) {
  {
    // Locked for the look-up alone and released before files are read. Two calls that both find
    // the answer too old may each read the files, and the one that finishes last leaves its
    // answer.
    std::lock_guard lock(answer_mutex_);
    if (answer_ && now() - answer_->at < kAnswerFor) return answer_->usage;
  }

  // Keyed by profile, which leaves one entry per profile and puts them in name order in the
  // answer.
  std::map<std::string, AgentUsage> claude;
  const fs::path records = data / "ai-usage" / "claude";
  std::error_code error;
  for (fs::directory_iterator it(records, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    // The name without its endings is the profile of a record that names none: work.json gives
    // "work", and so does work.json.json.
    std::string key = name;
    while (key.ends_with(".json")) key.resize(key.size() - 5);
    if (std::optional<AgentUsage> usage = read_statusline_file(it->path(), key, std::nullopt, kStatuslineSource)) {
      // Copied out first, because the next line moves the whole record away.
      std::string profile = usage->profile;
      claude.insert_or_assign(std::move(profile), std::move(*usage));
    }
  }
  // The legacy file is read just when the folder gave no usable record, so its numbers do not mix
  // with the newer ones.
  if (claude.empty()) {
    if (std::optional<AgentUsage> usage = read_statusline_file(data / "ai-usage" / "claude.json", "claude",
                                                               home / ".claude", kLegacyStatuslineSource)) {
      std::string profile = usage->profile;
      claude.insert_or_assign(std::move(profile), std::move(*usage));
    }
  }

  std::vector<AgentUsage> answer;
  for (auto& [profile, usage] : claude) answer.push_back(std::move(usage));
  for (const auto& [folder, file] : codex_session_files(home, codex_homes)) {
    if (std::optional<AgentUsage> usage = read_codex_session_file(file, folder)) answer.push_back(std::move(*usage));
  }

  std::lock_guard lock(answer_mutex_);
  // The clock is asked again here, so the 2 s run from the end of the reading. The scan lock has
  // been released by now, and the two locks are not held together.
  answer_ = Answer{now(), answer};
  return answer;
}

}  // namespace quenda::ai
