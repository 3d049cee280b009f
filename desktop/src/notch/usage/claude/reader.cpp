/*
 * Finds the usage of one account by asking its sources in turn and returning the first reading it
 * gets. The local sources answer with an empty optional when they have no figures, which means
 * "try the next"; a failure value ends the search. Window names from the JSON sources are made
 * canonical first, because labels, durations, duplicate checks and sorting depend on those ids.
 * Percentages become fractions along the way.
 */
#include "notch/usage/claude/reader.h"

#include <cerrno>
#include <limits>
#include <string>

#include "lib/read_file.h"
#include "lib/strict_json.h"
#include "notch/usage/claude/cli.h"
#include "notch/usage/claude/windows.h"
#include "notch/usage/http/endpoint.h"
#include "notch/usage/text.h"

namespace quenda::notch {

namespace {

namespace fs = std::filesystem;
using Kind = UsageFailure::Kind;

constexpr std::uint64_t kStatuslineFreshMs = 1'800'000;
// Five minutes, exclusive: a reading aged exactly 300,000 ms is too old, while a status-line file
// aged exactly 1,800,000 ms still counts.
constexpr std::uint64_t kCliFreshMs = 300'000;

// Gives null for a value that is not an object as well as for a missing key, so lookups can be
// chained. The pointer leads into `object` and is valid only as long as that lives.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  // Negative numbers and fractions are refused, even 5.0, because the parser stores them as other
  // number types.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A time in the future has age 0 instead of wrapping to a huge unsigned number, so a clock set
// back does not make a reading look old.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

bool any_reset_passed(const std::vector<LimitWindow>& windows, std::uint64_t now) {
  for (const LimitWindow& window : windows) {
    // A reset exactly at `now` has passed; a window without a reset time has no say.
    if (window.resets_at_ms && *window.resets_at_ms <= now) return true;
  }
  return false;
}

bool has_window(const std::vector<LimitWindow>& windows, std::string_view id) {
  for (const LimitWindow& window : windows) {
    if (window.id == id) return true;
  }
  return false;
}

std::optional<std::uint64_t> instant_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::optional<std::int64_t> ms = rfc3339_ms(value->get<std::string>());
  if (!ms) return std::nullopt;
  // Instants before 1970 become 0, as the unsigned result cannot hold them.
  return *ms < 0 ? 0 : static_cast<std::uint64_t>(*ms);
}

UsageOutcome read_endpoint(const ClaudeInputs& inputs, const ReaderSettings& settings) {
  const RegularFileBytes bytes = read_regular_file(fs::path(inputs.account.config_dir) / ".credentials.json");
  if (!bytes.bytes) {
    // A file that exists but may not be read is told apart from one that is missing or unreadable
    // for another reason.
    return UsageFailure::of(bytes.error == EACCES || bytes.error == EPERM ? Kind::AccessDenied : Kind::NeedsAuth);
  }
  const std::optional<Json> value = parse_json_without_repeated_keys(trim(*bytes.bytes));
  if (!value) return UsageFailure::of(Kind::NeedsAuth);
  const Json* oauth = member(*value, "claudeAiOauth");
  // The fields may sit under "claudeAiOauth" or directly at the top level. The reference points
  // into `value`, which must outlive it.
  const Json& credentials = oauth != nullptr ? *oauth : *value;
  const std::optional<std::string> token = text_member(credentials, "accessToken");
  if (!token || token->empty()) return UsageFailure::of(Kind::SignedOutByOwner);
  // A token without a usable expiry is still tried; one that expires exactly now is treated as
  // expired, and no request is sent.
  if (const std::optional<std::uint64_t> expires = unsigned_member(credentials, "expiresAt")) {
    if (*expires <= settings.wall_ms()) return UsageFailure::of(Kind::TokenExpired);
  }
  const std::optional<std::string> subscription = text_member(credentials, "subscriptionType");

  const CurlResult result = curl_get(claude_usage_url(),
                                     {HeaderField{"Authorization", "Bearer " + *token},
                                      HeaderField{"anthropic-beta", "oauth-2025-04-20"},
                                      HeaderField{"Accept", "application/json"}},
                                     settings.curl);
  // The checks go from the outside in: no response at all, then a response that refuses, and only
  // then the body.
  if (const UsageFailure* failure = std::get_if<UsageFailure>(&result)) return *failure;
  const CurlResponse& response = std::get<CurlResponse>(result);
  if (std::optional<UsageFailure> refused = refused_answer(response, settings.wall_ms())) return *refused;
  std::optional<std::vector<LimitWindow>> windows = parse_claude_usage_response(response.body);
  if (!windows) return UsageFailure::http_status(response.status);
  // Valid JSON without a usable window is a different outcome from a body that does not parse,
  // which is reported by its status above.
  if (windows->empty()) return UsageFailure::of(Kind::NothingMetered);
  return UsageReading{std::move(*windows), "anthropicApi", subscription, Fidelity::Official};
}

}  // namespace

std::optional<LimitWindow> read_statusline_window(const Json& element) {
  const std::optional<std::string> id = text_member(element, "id");
  const Json* percent = member(element, "usedPercent");
  if (!id || percent == nullptr || !percent->is_number()) return std::nullopt;
  LimitWindow window;
  // The canonical id has to be set first, since the label and the fallback duration are looked up
  // from it.
  window.id = canonical_window_id(*id);
  window.label = window_label(window.id);
  window.used_fraction = percent->get<double>() / 100;
  window.resets_at_ms = unsigned_member(element, "resetsAtMs");
  const std::optional<std::uint64_t> minutes = unsigned_member(element, "windowMinutes");
  // The bound keeps the multiplication from overflowing. 300 minutes give 18,000,000 ms; a missing
  // or too large value falls back to the usual duration of the id.
  if (minutes && *minutes <= std::numeric_limits<std::uint64_t>::max() / 60'000) {
    window.duration_ms = *minutes * 60'000;
  } else {
    window.duration_ms = window_duration_ms(window.id);
  }
  return window;
}

std::optional<UsageReading> read_statusline_usage(const fs::path& data, std::string_view account_id,
                                                  std::uint64_t now_ms) {
  // Our own file: a link in its place is not followed.
  const fs::path file = data / "ai-usage" / "claude" / (std::string(account_id) + ".json");
  const RegularFileBytes bytes = read_regular_file(file, {.follow_links = false});
  if (!bytes.bytes) return std::nullopt;
  const std::optional<Json> value = parse_json_without_repeated_keys(*bytes.bytes);
  if (!value) return std::nullopt;
  const std::optional<std::uint64_t> updated = unsigned_member(*value, "updatedAtMs");
  // An update time of 0 counts as missing. The check for 0 also matters when `now_ms` is small,
  // where the age alone would pass.
  if (!updated || *updated == 0 || age(now_ms, *updated) > kStatuslineFreshMs) return std::nullopt;
  const Json* windows = member(*value, "windows");
  if (windows == nullptr || !windows->is_array()) return std::nullopt;
  UsageReading reading;
  for (const Json& element : *windows) {
    std::optional<LimitWindow> window = read_statusline_window(element);
    // A malformed element is left out without discarding the others.
    if (window) reading.windows.push_back(std::move(*window));
  }
  // One passed reset rejects the whole file, even if its other windows are still running, because
  // the figures were all written together.
  if (reading.windows.empty() || any_reset_passed(reading.windows, now_ms)) return std::nullopt;
  sort_windows(reading.windows);
  reading.source = "statusline";
  reading.plan = text_member(*value, "plan");
  reading.fidelity = Fidelity::Official;
  return reading;
}

std::optional<std::vector<LimitWindow>> parse_claude_usage_response(std::string_view body) {
  // The third argument turns exceptions off, so bad text gives a discarded value to test for.
  const Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  std::vector<LimitWindow> windows;
  if (const Json* limits = member(value, "limits"); limits != nullptr && limits->is_array()) {
    for (const Json& element : *limits) {
      const std::optional<std::string> kind = text_member(element, "kind");
      const std::optional<std::uint64_t> resets = instant_of(member(element, "resets_at"));
      const Json* percent = member(element, "percent");
      // Entries of this list need a readable reset time, unlike the named limits further down,
      // which are kept without one.
      if (!kind || !resets || percent == nullptr || !percent->is_number()) continue;
      LimitWindow window;
      window.id = canonical_window_id(*kind);
      // Compared by canonical id, so "five_hour" and "session" are the same window and the first
      // usable entry stays.
      if (has_window(windows, window.id)) continue;
      // Follows scope, model and display_name one level at a time; a gap at any level leaves the
      // label to window_label.
      const Json* model = member(element, "scope");
      if (model != nullptr) model = member(*model, "model");
      if (model != nullptr) model = member(*model, "display_name");
      window.label = model != nullptr && model->is_string() ? model->get<std::string>() : window_label(window.id);
      window.used_fraction = percent->get<double>() / 100;
      window.resets_at_ms = resets;
      window.duration_ms = window_duration_ms(window.id);
      windows.push_back(std::move(window));
    }
  }
  // These named limits only fill in what the list did not supply; a window already taken from the
  // list is not overwritten.
  for (const auto& [key, id] : {std::pair{"five_hour", "session"}, std::pair{"seven_day", "weekly_all"}}) {
    const Json* limit = member(value, key);
    if (limit == nullptr || has_window(windows, id)) continue;
    const Json* utilization = member(*limit, "utilization");
    if (utilization == nullptr || !utilization->is_number()) continue;
    LimitWindow window;
    window.id = id;
    window.label = window_label(id);
    window.used_fraction = utilization->get<double>() / 100;
    window.resets_at_ms = instant_of(member(*limit, "resets_at"));
    window.duration_ms = window_duration_ms(id);
    windows.push_back(std::move(window));
  }
  sort_windows(windows);
  return windows;
}

UsageOutcome read_claude_usage(const ClaudeInputs& inputs, const ReaderSettings& settings) {
  // Taken once for the local sources, before the command runs. read_endpoint asks the clock again,
  // as the run may have used up noticeable time.
  const std::uint64_t now = settings.wall_ms();
  if (std::optional<UsageReading> reading = read_statusline_usage(inputs.data, inputs.account.id, now)) {
    return std::move(*reading);
  }
  // A kept reading is dropped early when one of its windows has reset, since its figures then
  // belong to a finished period.
  if (const std::optional<CachedCliReading>& kept = inputs.previous_cli;
      kept && age(now, kept->at_ms) < kCliFreshMs && !any_reset_passed(kept->reading.windows, now)) {
    // The inputs are const, so the reading is copied before it is marked as kept.
    UsageReading reading = kept->reading;
    reading.kept_cli = true;
    return reading;
  }
  // No program, a failed run and a text without a session line all lead on to the steps below.
  if (const std::optional<fs::path> program = find_claude_program(inputs.home, settings.system_claude)) {
    const std::optional<std::string> text = run_claude_usage_command(*program, inputs.account, settings.cli_limit);
    if (text) {
      if (std::optional<UsageReading> reading = parse_cli_usage(*text, now)) return std::move(*reading);
    }
  }
  if (inputs.in_backoff) return UsageFailure::rate_limited(now);
  return read_endpoint(inputs, settings);
}

}  // namespace quenda::notch
