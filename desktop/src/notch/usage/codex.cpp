/*
 * Turns an account's folder into limit windows, trying the network first and local session files
 * second. read_codex_usage calls read_endpoint, which takes the tokens from auth.json, sends the
 * request through curl_get and hands the parsed answer to read_codex_windows; when that ends in a
 * failure, read_rollout_usage takes the tail of the newest session file. Both paths build their
 * windows with add_codex_window, so ids, units and labels agree. Nothing is kept between calls.
 */
#include "notch/usage/codex.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>

#include "lib/dir_paths.h"
#include "lib/read_file.h"
#include "lib/strict_json.h"
#include "lib/utf8.h"
#include "notch/accounts.h"
#include "notch/usage/http/endpoint.h"
#include "notch/usage/text.h"

namespace quenda::notch {

namespace {

namespace fs = std::filesystem;
using Kind = UsageFailure::Kind;

constexpr std::size_t kDayFolders = 3;
// 256 KiB (256 * 1024), counted from the end of the file, so a long session costs no more than a
// short one. A line that began before the cut arrives without its start and then does not parse.
constexpr std::size_t kRolloutTailBytes = 262'144;
// The quotes belong to the search text: inside a JSON string they would be escaped, with a
// backslash before the closing one, so quoted prose does not match but a key does.
constexpr std::string_view kRateLimitsKey = "\"rate_limits\"";

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping: past kMax / 1000 the product would overflow and a far-off time
// would turn into an early one.
std::uint64_t seconds_to_ms(std::uint64_t seconds) { return seconds > kMax / 1000 ? kMax : seconds * 1000; }

// Compares with the room left, kMax - a, because a + b could itself have wrapped already.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// A template because auth.json and the answers are Json while token claims are nlohmann::json. The
// pointer aims into `object` and must not outlive it. Null means a missing key or a non-object; a
// key whose value is JSON null still gives a pointer.
template <class J>
const J* member(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The value at "/a/b/c" through objects only; none when a step is missing or not an object.
template <class J>
const J* at_path(const J& root, std::initializer_list<std::string_view> keys) {
  const J* value = &root;
  for (std::string_view key : keys) {
    value = member(*value, key);
    if (value == nullptr) return nullptr;
  }
  return value;
}

// A missing value, one of another type and an empty string come out alike, so callers need a
// single empty() test.
template <class J>
std::string text_or_empty(const J* value) {
  return value != nullptr && value->is_string() ? value->template get<std::string>() : std::string();
}

// The parser stores integers without a sign as unsigned, so -5, 60.0 and "60" all give none
// instead of a converted number.
std::optional<std::uint64_t> unsigned_of(const Json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// Either field may hold the word, in any letter case and position. An entry that is not an object
// yields two empty strings and so false.
bool is_spark_limit(const Json& entry) {
  return ascii_lower(text_or_empty(member(entry, "limit_name"))).find("spark") != std::string::npos ||
         ascii_lower(text_or_empty(member(entry, "metered_feature"))).find("spark") != std::string::npos;
}

// The field order matters: the defaulted comparison goes by seconds and looks at nanoseconds only
// on a tie, so {5, 900} comes before {6, 0}.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// The ".jsonl" file with the latest modification time of the entry itself (a link's own time) in
// the three newest day folders; on equal times the first one met.
std::optional<fs::path> newest_rollout_file(const fs::path& sessions) {
  const std::vector<fs::path> days = codex_day_folders(sessions);
  std::optional<fs::path> newest;
  FileTime newest_time;
  for (const fs::path& day : days) {
    std::error_code error;
    // The error_code forms keep an unreadable folder from throwing: its loop ends, what was found
    // so far stays, and the next day gets a fresh `error`.
    for (fs::directory_iterator it(day, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() != ".jsonl") continue;
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      const FileTime time{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
      // Times are compared across all the folders, so a file in an older day folder wins when it
      // was written to last.
      if (!newest || time > newest_time) {
        newest = it->path();
        newest_time = time;
      }
    }
  }
  return newest;
}

// Walks from the end so that a later record replaces earlier ones. Nothing is parsed here: a
// broken line that holds the key is still the one returned, and older lines are not tried. The
// view points into `text`, which must outlive it.
std::optional<std::string_view> last_line_with_rate_limits(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->find(kRateLimitsKey) != std::string_view::npos) return *line;
  }
  return std::nullopt;
}

// One try at the endpoint; its failure goes to the rollout fallback.
UsageOutcome read_endpoint(const fs::path& config_dir, const ReaderSettings& settings) {
  const RegularFileBytes bytes = read_regular_file(config_dir / "auth.json");
  if (!bytes.bytes) return UsageFailure::of(Kind::NeedsAuth);
  const std::optional<Json> auth = parse_json_without_repeated_keys(*bytes.bytes);
  if (!auth) return UsageFailure::of(Kind::NeedsAuth);
  const std::string access_token = text_or_empty(at_path(*auth, {"tokens", "access_token"}));
  const std::string account_id = text_or_empty(at_path(*auth, {"tokens", "account_id"}));
  if (access_token.empty() || account_id.empty()) return UsageFailure::of(Kind::NeedsAuth);
  // A token that is not a JSON Web Token is still sent: the endpoint decides.
  if (const std::optional<nlohmann::json> claims = decode_jwt_payload(access_token)) {
    // "exp" counts seconds and wall_ms() milliseconds. The token is expired from that very moment
    // on: an "exp" of 1,700 fails at 1,700,000 ms but not at 1,699,999. Without an unsigned "exp"
    // the request goes out.
    const nlohmann::json* expires = member(*claims, "exp");
    if (expires != nullptr && expires->is_number_unsigned() &&
        seconds_to_ms(expires->get<std::uint64_t>()) <= settings.wall_ms()) {
      return UsageFailure::of(Kind::TokenExpired);
    }
  }
  // Second choice for the plan: a string "plan_type" in the answer wins over it. An id_token that
  // does not decode costs only this value, not the reading.
  std::optional<std::string> token_plan;
  if (const Json* id_token = at_path(*auth, {"tokens", "id_token"}); id_token != nullptr && id_token->is_string()) {
    if (const std::optional<nlohmann::json> claims = decode_jwt_payload(id_token->get<std::string>())) {
      token_plan = chatgpt_plan_claim(*claims);
    }
  }

  const CurlResult result = curl_get(codex_usage_url(),
                                     {HeaderField{"Authorization", "Bearer " + access_token},
                                      HeaderField{"ChatGPT-Account-Id", account_id},
                                      HeaderField{"Accept", "application/json"}},
                                     settings.curl);
  if (const UsageFailure* failure = std::get_if<UsageFailure>(&result)) return *failure;
  const CurlResponse& response = std::get<CurlResponse>(result);
  // The status is judged before the body is parsed, so an error page that is not JSON still ends
  // in the failure its status calls for.
  if (std::optional<UsageFailure> refused = refused_answer(response, settings.wall_ms())) return *refused;
  const Json answer = Json::parse(response.body, nullptr, false);
  // With exceptions turned off, broken text parses to a discarded value. The failure then carries
  // a status from 200 to 299, as refused_answer lets no other pass.
  if (answer.is_discarded()) return UsageFailure::http_status(response.status);
  std::vector<LimitWindow> windows = read_codex_windows(answer, settings.wall_ms());
  // An answer without a usable window counts as a failure too, which sends read_codex_usage on to
  // the session files.
  if (windows.empty()) return UsageFailure::of(Kind::NothingMetered);
  const Json* plan = member(answer, "plan_type");
  return UsageReading{std::move(windows), "chatgptApi",
                      plan != nullptr && plan->is_string() ? std::optional(plan->get<std::string>()) : token_plan,
                      Fidelity::Official};
}

}  // namespace

void add_codex_window(std::vector<LimitWindow>& windows, const Json* value, std::string id,
                      std::optional<std::string> group, bool primary, std::uint64_t now_ms) {
  // The first window with an id is kept. The test is per id, so with two Spark entries the second
  // can still supply a window that the first lacks.
  for (const LimitWindow& window : windows) {
    if (window.id == id) return;
  }
  if (value == nullptr) return;
  const Json* used = member(*value, "used_percent");
  if (used == nullptr || !used->is_number()) return;
  LimitWindow window;
  window.id = std::move(id);
  window.group = std::move(group);
  // Percent to fraction, without clamping: 42.5 gives 0.425 and 103 gives 1.03.
  window.used_fraction = used->get<double>() / 100;
  const std::optional<std::uint64_t> length = unsigned_of(member(*value, "limit_window_seconds"));
  if (length) window.duration_ms = seconds_to_ms(*length);
  // An absolute reset time wins over a relative one, which is counted from now_ms: 90 seconds at
  // 1,000,000 gives 1,090,000.
  if (const std::optional<std::uint64_t> reset_at = unsigned_of(member(*value, "reset_at"))) {
    window.resets_at_ms = seconds_to_ms(*reset_at);
  } else if (const std::optional<std::uint64_t> after = unsigned_of(member(*value, "reset_after_seconds"))) {
    window.resets_at_ms = saturating_add(now_ms, seconds_to_ms(*after));
  }
  // A length of 0 is stored in duration_ms but says nothing to a reader, so the label then falls
  // back to the window's position, as when the length is missing.
  window.label = length && *length > 0 ? "duration" : primary ? "session" : "longWindow";
  windows.push_back(std::move(window));
}

std::vector<LimitWindow> read_codex_windows(const Json& answer, std::uint64_t now_ms) {
  std::vector<LimitWindow> windows;
  // The order of these calls is the order of the result. Parts missing from the answer reach
  // add_codex_window as null and add nothing.
  add_codex_window(windows, at_path(answer, {"rate_limit", "primary_window"}), "primary", std::nullopt, true, now_ms);
  add_codex_window(windows, at_path(answer, {"rate_limit", "secondary_window"}), "secondary", std::nullopt, false,
                   now_ms);
  if (const Json* extra = member(answer, "additional_rate_limits"); extra != nullptr && extra->is_array()) {
    for (const Json& entry : *extra) {
      if (!is_spark_limit(entry)) continue;
      add_codex_window(windows, at_path(entry, {"rate_limit", "primary_window"}), "spark", "Spark", true, now_ms);
      add_codex_window(windows, at_path(entry, {"rate_limit", "secondary_window"}), "spark-secondary", "Spark", false,
                       now_ms);
    }
  }
  add_codex_window(windows, at_path(answer, {"code_review_rate_limit", "primary_window"}), "code-review", "codeReview",
                   true, now_ms);
  add_codex_window(windows, at_path(answer, {"code_review_rate_limit", "secondary_window"}), "code-review-secondary",
                   "codeReview", false, now_ms);
  return windows;
}

std::optional<UsageReading> read_rollout_usage(const fs::path& config_dir, std::uint64_t now_ms) {
  const fs::path sessions = config_dir / "sessions";
  std::error_code error;
  if (!fs::is_directory(sessions, error)) return std::nullopt;
  const std::optional<fs::path> file = newest_rollout_file(sessions);
  if (!file) return std::nullopt;
  // A FIFO or device named like a session file gives nothing rather than blocking the reader.
  const RegularFileBytes bytes = read_regular_file(*file, {.limit = kRolloutTailBytes, .tail = true});
  if (!bytes.bytes) return std::nullopt;
  // The tail can begin in the middle of a multi-byte character, hence the lossy conversion. `text`
  // must stay alive as long as `line`, which points into it.
  const std::string text = lossy_utf8(*bytes.bytes);
  const std::optional<std::string_view> line = last_line_with_rate_limits(text);
  if (!line) return std::nullopt;
  const Json record = Json::parse(*line, nullptr, false);
  if (record.is_discarded()) return std::nullopt;
  // The limits may sit under "payload" or at the top of the record. The second place is tried only
  // when the first is absent; a null found under "payload" ends without windows.
  const Json* limits = at_path(record, {"payload", "rate_limits"});
  if (limits == nullptr) limits = member(record, "rate_limits");
  if (limits == nullptr) return std::nullopt;
  UsageReading reading;
  // The keys lack the endpoint's "_window" ending, but the ids are the same, so a snapshot keeps
  // its ids whichever source was read.
  add_codex_window(reading.windows, member(*limits, "primary"), "primary", std::nullopt, true, now_ms);
  add_codex_window(reading.windows, member(*limits, "secondary"), "secondary", std::nullopt, false, now_ms);
  if (reading.windows.empty()) return std::nullopt;
  reading.source = "rollout";
  if (const Json* plan = member(*limits, "plan_type"); plan != nullptr && plan->is_string()) {
    reading.plan = plan->get<std::string>();
  }
  reading.fidelity = Fidelity::Derived;
  return reading;
}

// Nothing is sorted here: the order is the one list_dir_paths gives. The count runs across months
// and years, so when the newest month has one day the other two come from the month before. Older
// folders are not listed once three are found.
std::vector<fs::path> codex_day_folders(const fs::path& sessions) {
  std::vector<fs::path> days;
  for (const fs::path& year : list_dir_paths(sessions)) {
    for (const fs::path& month : list_dir_paths(year)) {
      for (const fs::path& day : list_dir_paths(month)) {
        days.push_back(day);
        if (days.size() == kDayFolders) return days;
      }
    }
  }
  return days;
}

UsageOutcome read_codex_usage(const fs::path& config_dir, bool in_backoff, const ReaderSettings& settings) {
  if (in_backoff) {
    std::optional<UsageReading> reading = read_rollout_usage(config_dir, settings.wall_ms());
    if (reading) return std::move(*reading);
    // Timeout rather than RateLimited: no new end of back-off is known here, and merge_outcome
    // leaves the stored one alone on a Timeout.
    return UsageFailure::of(Kind::Timeout);
  }
  UsageOutcome attempt = read_endpoint(config_dir, settings);
  if (std::holds_alternative<UsageReading>(attempt)) return attempt;
  // Every endpoint failure gets this second try, a missing sign-in included, so session files can
  // supply usage without a usable token.
  std::optional<UsageReading> reading = read_rollout_usage(config_dir, settings.wall_ms());
  if (reading) return std::move(*reading);
  const UsageFailure failure = std::get<UsageFailure>(attempt);
  // These kinds keep their meaning for the caller; RateLimited also carries the until_ms from
  // which merge_outcome sets the back-off.
  switch (failure.kind) {
    case Kind::NeedsAuth:
    case Kind::TokenExpired:
    case Kind::RateLimited: return failure;
    default: return UsageFailure::of(Kind::Timeout);
  }
}

}  // namespace quenda::notch
