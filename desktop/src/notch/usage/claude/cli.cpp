/*
 * Gets usage figures from the claude command by locating the program, running it in a private
 * folder and parsing the text it prints. The parser goes line by line, keeps the first window of
 * an id and hands the reset text on, which becomes an instant by trying three years in the
 * process's local time zone. A failed step gives an empty optional, so the caller can turn to
 * another source. Nothing is kept between calls.
 */
#include "notch/usage/claude/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <system_error>

#include "lib/fd.h"
#include "lib/process.h"
#include "lib/utf8.h"
#include "notch/usage/claude/windows.h"
#include "notch/usage/text.h"

namespace quenda::notch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionPrefix = "Current session:";
constexpr std::string_view kWeekPrefix = "Current week (";

// "v20.11.1" as (20, 11, 1); a piece that is not a number counts as 0.
std::vector<std::uint64_t> version_key(const fs::path& folder) {
  std::string name = lossy_utf8(folder.filename().native());
  std::string_view rest = name;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  // Keys compare number by number, so 20.11.1 ranks above 20.9.0, which a comparison of the names
  // as text would reverse.
  std::vector<std::uint64_t> key;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // The piece must be used up to its end: "1-rc" stops at the dash and counts as 0, as does a
    // number too large for 64 bits.
    key.push_back(error == std::errc() && end == piece.data() + piece.size() ? number : 0);
    if (dot == std::string_view::npos) return key;
    rest.remove_prefix(dot + 1);
  }
}

fs::path private_folder_path() {
  const char* temporary = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; joined as it is, it would give a path relative to the current
  // folder.
  return fs::path(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") / "quenda-notch-usage";
}

// The private working folder, open, when it is a real folder of this user that only the user may
// change: the claude command writes there, and several readers share it. Checked on the open
// folder itself, so nothing can swap it between the check and the run.
Fd open_private_folder(const fs::path& folder) {
  // A folder left by an earlier run is fine at this point; the checks below decide whether it may
  // be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  struct stat info {};
  // Only write permission for group or others disqualifies the folder: 0755 passes, 0775 does not.
  if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  return fd;
}

// A bare hour ("3PM") gets its minutes ("3:00PM"): the report leaves ":00" out.
std::string with_minutes(std::string text) {
  std::size_t marker = text.find("AM");
  if (marker == std::string::npos) marker = text.find("PM");
  if (marker == std::string::npos || marker == 0) return text;
  std::size_t digits = marker;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  // "Jan 2 at 3PM" becomes "Jan 2 at 3:00PM", while the colon before "30" leaves "3:30PM" alone.
  // "3 PM" has no digit right before the marker, stays unchanged and is refused later for its
  // missing colon.
  if (digits == marker || (digits > 0 && text[digits - 1] == ':')) return text;
  text.insert(marker, ":00");
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, since an empty pattern matches everywhere and the
  // loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Calendar values as written: the full year, months from 1, hours from 0 to 23. The day is not
// checked against the month while reading; local_instant_ms turns away dates that do not exist.
struct LocalTime {
  int year;
  unsigned month, day, hour, minute;
};

// "<month> <day> at <hour>:<minute><AM|PM> <year>", blanks between the parts optional, the whole
// text used.
std::optional<LocalTime> read_reset_pattern(std::string_view text) {
  // Both helpers consume the front of `text`, so the steps below must stay in the order of the
  // pattern.
  auto skip_blanks = [&] {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  };
  // Takes no more than `most` digits, which keeps the value small. Digits beyond that stay in
  // `text` and fail the next check: "123:00" gives hour 12, then finds "3" where the colon
  // belongs.
  auto number = [&](std::size_t most) -> std::optional<unsigned> {
    std::size_t length = 0;
    unsigned value = 0;
    while (length < most && length < text.size() && text[length] >= '0' && text[length] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[length] - '0');
      ++length;
    }
    if (length == 0) return std::nullopt;
    text.remove_prefix(length);
    return value;
  };
  const auto month = english_month(text);
  if (!month) return std::nullopt;
  text.remove_prefix(month->second);
  skip_blanks();
  const std::optional<unsigned> day = number(2);
  skip_blanks();
  if (!day || !text.starts_with("at")) return std::nullopt;
  text.remove_prefix(2);
  skip_blanks();
  const std::optional<unsigned> hour = number(2);
  if (!hour || *hour < 1 || *hour > 12 || !text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  const std::optional<unsigned> minute = number(2);
  skip_blanks();
  if (!minute || *minute > 59 || text.size() < 2) return std::nullopt;
  const std::string marker = ascii_lower(text.substr(0, 2));
  if (marker != "am" && marker != "pm") return std::nullopt;
  text.remove_prefix(2);
  skip_blanks();
  const std::optional<unsigned> year = number(4);
  if (!year || !text.empty()) return std::nullopt;
  // The remainder maps 12 to 0 before the afternoon offset: 12 AM is 0, 12 PM is 12 and 3 PM is
  // 15.
  const unsigned hour24 = *hour % 12 + (marker == "pm" ? 12 : 0);
  return LocalTime{static_cast<int>(*year), month->first, *day, hour24, *minute};
}

// The one instant a local date and time names; none for a time a clock change skips or repeats,
// or a date that does not exist.
std::optional<std::int64_t> local_instant_ms(const LocalTime& local) {
  // The time is tried once as standard and once as daylight time. Normally one of the two
  // survives; an hour repeated in autumn leaves two instants and a skipped one leaves none, so a
  // size other than 1 gives no answer.
  std::set<std::time_t> instants;
  for (const int daylight : {0, 1}) {
    std::tm fields{};
    fields.tm_year = local.year - 1900;
    fields.tm_mon = static_cast<int>(local.month) - 1;
    fields.tm_mday = static_cast<int>(local.day);
    fields.tm_hour = static_cast<int>(local.hour);
    fields.tm_min = static_cast<int>(local.minute);
    fields.tm_isdst = daylight;
    const std::time_t instant = std::mktime(&fields);
    if (instant == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (::localtime_r(&instant, &back) == nullptr) continue;
    // mktime shifts impossible input instead of refusing it, turning 30 February into a day in
    // March. Reading the instant back and comparing the fields exposes such a shift, and the
    // daylight flag shows whether the assumed offset really applied.
    if (back.tm_year == local.year - 1900 && back.tm_mon == static_cast<int>(local.month) - 1 &&
        back.tm_mday == static_cast<int>(local.day) && back.tm_hour == static_cast<int>(local.hour) &&
        back.tm_min == static_cast<int>(local.minute) && back.tm_isdst == daylight) {
      instants.insert(instant);
    }
  }
  if (instants.size() != 1) return std::nullopt;
  return static_cast<std::int64_t>(*instants.begin()) * 1000;
}

// The percentage written right before "% used": digits and dots only.
std::optional<double> used_percent(std::string_view rest, std::size_t marker) {
  std::size_t begin = marker;
  while (begin > 0 && ((rest[begin - 1] >= '0' && rest[begin - 1] <= '9') || rest[begin - 1] == '.')) --begin;
  if (begin == marker) return std::nullopt;
  const std::string_view run = rest.substr(begin, marker - begin);
  double value = 0;
  const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
  // A run such as "1.2.3" parses only as far as "1.2", so the end must be checked as well as the
  // error.
  if (error != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<fs::path> nvm_versions_newest_first(const fs::path& node_folder) {
  std::vector<std::pair<std::vector<std::uint64_t>, fs::path>> versions;
  std::error_code error;
  // A missing folder sets `error` at once, so the loop body does not run and the result is empty.
  // An error midway ends the walk and keeps what was found.
  for (fs::directory_iterator it(node_folder, error), end; !error && it != end; it.increment(error)) {
    versions.emplace_back(version_key(it->path()), it->path());
  }
  // The operands are swapped to sort in descending order; folders with equal keys keep the order
  // in which the directory listed them.
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  std::vector<fs::path> folders;
  for (auto& [key, folder] : versions) folders.push_back(std::move(folder));
  return folders;
}

std::optional<fs::path> find_claude_program(const fs::path& home, const std::vector<fs::path>& system_programs) {
  for (const char* relative : {".local/bin/claude", ".claude/local/claude", ".bun/bin/claude", ".volta/bin/claude",
                               "Library/pnpm/claude", ".npm-global/bin/claude"}) {
    if (is_executable_file(home / relative)) return home / relative;
  }
  // A version counts only if claude is installed in it: when v22 lacks the program and v20 has it,
  // v20 is used.
  for (const fs::path& version : nvm_versions_newest_first(home / ".nvm" / "versions" / "node")) {
    if (is_executable_file(version / "bin" / "claude")) return version / "bin" / "claude";
  }
  for (const fs::path& program : system_programs) {
    if (is_executable_file(program)) return program;
  }
  return program_on_path("claude");
}

std::optional<std::string> run_claude_usage_command(const fs::path& program, const AgentAccount& account,
                                                    std::chrono::milliseconds limit) {
  const fs::path folder_path = private_folder_path();
  Fd folder = open_private_folder(folder_path);
  if (!folder) return std::nullopt;
  ProcessRun run;
  ChildCommand& command = run.spec.command;
  command.program = program.string();
  command.args = {"--print", "--no-session-persistence", "--strict-mcp-config", "/usage"};
  try {
    // The child starts in the folder behind the descriptor, so PWD has to name that folder too.
    command.set_env("PWD", folder_path.string());
    // Without a slug the variable is removed, because an inherited value would point the command
    // at another account's configuration.
    if (account.slug) command.set_env("CLAUDE_CONFIG_DIR", account.config_dir);
    else command.remove_env("CLAUDE_CONFIG_DIR");
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  // The descriptor is only lent to the run; `folder` must stay open until run_process returns.
  run.spec.folder_fd = folder.get();
  run.limit = limit;
  const ProcessEnd end = run_process(std::move(run));
  // Output of a run that was cut short or failed is dropped whole, since it may be incomplete.
  if (end.how != ProcessEnd::How::Exited || end.code != 0) return std::nullopt;
  return lossy_utf8(end.output);
}

std::optional<std::uint64_t> cli_reset_ms(std::string_view text, std::uint64_t now_ms) {
  // The zone in brackets is cut off and not used. "Jan 2 at 3pm (Europe/Lisbon)" becomes "Jan 2 at
  // 3pm", then "Jan 2 at 3PM", since with_minutes knows only capital markers, and last "Jan 2 at
  // 3:00PM".
  std::string reset(trim(text.substr(0, text.find('('))));
  replace_all(reset, "am", "AM");
  replace_all(reset, "pm", "PM");
  reset = with_minutes(std::move(reset));

  const std::time_t now_seconds = static_cast<std::time_t>(now_ms / 1000);
  std::tm today{};
  if (::localtime_r(&now_seconds, &today) == nullptr) return std::nullopt;
  const int this_year = today.tm_year + 1900;
  std::optional<std::int64_t> closest;
  const auto now = static_cast<std::int64_t>(now_ms);
  // Around New Year the nearest date may lie in a neighbouring year: on 30 December 2025, "Jan 2"
  // is closest in 2026. A year in which the date does not exist, such as 29 February outside leap
  // years, is passed over.
  for (const int year : {this_year - 1, this_year, this_year + 1}) {
    const std::optional<LocalTime> local = read_reset_pattern(reset + " " + std::to_string(year));
    if (!local) continue;
    const std::optional<std::int64_t> instant = local_instant_ms(*local);
    if (!instant) continue;
    // On a tie the earlier year stays.
    if (!closest || std::llabs(*instant - now) < std::llabs(*closest - now)) closest = instant;
  }
  if (!closest) return std::nullopt;
  return *closest < 0 ? 0 : static_cast<std::uint64_t>(*closest);
}

std::optional<std::string> cli_plan(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::string joined;
  for (std::size_t index = 0; index < lines.size() && index < 4; ++index) {
    if (index > 0) joined += ' ';
    joined += lines[index];
  }
  const std::string lower = ascii_lower(joined);
  // Longer names come before the shorter ones they contain, otherwise "max" would match first and
  // hide "max 5x". The position found in the lower-case copy is used on `joined` to return the
  // original spelling.
  for (const std::string_view candidate : {"max 20x", "max 5x", "extra usage", "max", "pro", "team"}) {
    const std::size_t at = lower.find(candidate);
    if (at != std::string::npos) return joined.substr(at, candidate.size());
  }
  return std::nullopt;
}

std::optional<UsageReading> parse_cli_usage(std::string_view text, std::uint64_t now_ms) {
  UsageReading reading;
  bool has_session = false;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    std::string id;
    std::string_view rest;
    if (line.starts_with(kSessionPrefix)) {
      id = "session";
      rest = line.substr(kSessionPrefix.size());
    } else if (line.starts_with(kWeekPrefix)) {
      const std::string_view after = line.substr(kWeekPrefix.size());
      const std::size_t close = after.find(')');
      // The bracket must be followed at once by a colon; the figures then start two characters
      // after the bracket.
      if (close == std::string_view::npos || !after.substr(close + 1).starts_with(':')) continue;
      std::string scope = ascii_lower(trim(after.substr(0, close)));
      if (scope == "all models") {
        id = "weekly_all";
      } else {
        // "Current week (Sonnet only):" gets the id "weekly_sonnet_only".
        std::replace(scope.begin(), scope.end(), ' ', '_');
        id = "weekly_" + scope;
      }
      rest = after.substr(close + 2);
    } else {
      continue;
    }
    const std::size_t marker = rest.find("% used");
    if (marker == std::string_view::npos) continue;
    const std::optional<double> percent = used_percent(rest, marker);
    if (!percent) continue;
    std::optional<std::uint64_t> resets;
    // The reset is looked for only after the percentage. When it is absent or cannot be read, the
    // window is kept without a reset time.
    if (const std::size_t reset = rest.find("resets ", marker); reset != std::string_view::npos) {
      resets = cli_reset_ms(trim(rest.substr(reset + 7)), now_ms);
    }
    // The first usable line of an id wins. A line without a readable percentage was skipped above
    // and does not block a later one.
    const bool seen = std::any_of(reading.windows.begin(), reading.windows.end(),
                                  [&](const LimitWindow& window) { return window.id == id; });
    if (seen) continue;
    has_session = has_session || id == "session";
    LimitWindow window;
    // The label and the duration are derived from `id` before it is moved into the window below.
    window.label = window_label(id);
    window.used_fraction = *percent / 100;
    window.resets_at_ms = resets;
    window.duration_ms = window_duration_ms(id);
    window.id = std::move(id);
    reading.windows.push_back(std::move(window));
  }
  // Weekly lines alone are not accepted as a report; the caller then goes on to its next source.
  if (!has_session) return std::nullopt;
  sort_windows(reading.windows);
  reading.source = "cli";
  reading.plan = cli_plan(text);
  reading.fidelity = Fidelity::Official;
  return reading;
}

}  // namespace quenda::notch
