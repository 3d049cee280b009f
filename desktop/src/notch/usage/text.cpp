/*
 * Holds the text helpers of the usage code: trimming, splitting, decimal numbers and dates. Both
 * date readers move a Scanner along the text, collect the local date and time, let utc_ms check
 * and convert them, and then subtract the zone's offset to reach Unix milliseconds in UTC. Text
 * that does not fit gives none instead of a guess. The functions that return views point into the
 * caller's text, so that text must outlive them.
 */
#include "notch/usage/text.h"

#include <array>
#include <charconv>
#include <chrono>

namespace quenda::notch {

namespace {

constexpr std::array<std::string_view, 12> month_names{
    "january", "february", "march", "april", "may", "june",
    "july", "august", "september", "october", "november", "december"};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A cursor over a date text.
struct Scanner {
  // What is still unread; steps that match shorten it from the front. Copying the Scanner saves
  // the position, which rfc2822_ms uses to look ahead for a day name and drop the attempt if no
  // comma follows.
  std::string_view text;

  bool done() const { return text.empty(); }
  void skip_blanks() {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  }
  // Consumes nothing on a mismatch, so alternatives can be chained with ||.
  bool take(char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
  }
  // Between `fewest` and `most` digits as a number.
  std::optional<unsigned> number(std::size_t fewest, std::size_t most, std::size_t* count = nullptr) {
    std::size_t length = 0;
    unsigned value = 0;
    // Stops at `most` even if more digits follow; those stay unread and make the caller's next
    // step fail. With number(2, 2), "123" gives 12 and leaves "3". Too few digits give none and
    // leave the text as it was. Callers here ask for four at most, so `value` cannot overflow.
    while (length < most && length < text.size() && is_digit(text[length])) {
      value = value * 10 + static_cast<unsigned>(text[length] - '0');
      ++length;
    }
    if (length < fewest) return std::nullopt;
    if (count != nullptr) *count = length;
    text.remove_prefix(length);
    return value;
  }
  std::string_view letters() {
    std::size_t length = 0;
    while (length < text.size() && is_letter(text[length])) ++length;
    const std::string_view word = text.substr(0, length);
    text.remove_prefix(length);
    return word;
  }
};

// The offset in minutes east of UTC of an RFC 2822 zone: "+hhmm", "-hhmm" or one of the names the
// standard keeps from older mail.
std::optional<int> rfc2822_zone(Scanner& scan) {
  if (!scan.done() && (scan.text.front() == '+' || scan.text.front() == '-')) {
    const int sign = scan.text.front() == '-' ? -1 : 1;
    scan.text.remove_prefix(1);
    std::optional<unsigned> digits = scan.number(4, 4);
    // The four digits are read as one number, then split: "+0530" gives 530, so 5 * 60 + 30 = 330
    // minutes, and "-0330" gives -210. A minutes part of 60 or more is refused.
    if (!digits || *digits % 100 >= 60) return std::nullopt;
    return sign * static_cast<int>(*digits / 100 * 60 + *digits % 100);
  }
  // With no letters left the name is empty and matches no row, so a date without a zone is
  // refused, not taken as UTC.
  const std::string name = ascii_lower(scan.letters());
  constexpr std::pair<std::string_view, int> zones[] = {
      {"gmt", 0},         {"ut", 0},          {"utc", 0},         {"z", 0},           {"est", -5 * 60},
      {"edt", -4 * 60},   {"cst", -6 * 60},   {"cdt", -5 * 60},   {"mst", -7 * 60},   {"mdt", -6 * 60},
      {"pst", -8 * 60},   {"pdt", -7 * 60},
  };
  for (const auto& [zone, offset] : zones) {
    if (name == zone) return offset;
  }
  return std::nullopt;
}

}  // namespace

// A fixed list instead of the locale's, so bytes of a multi-byte UTF-8 character do not count as
// blanks.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Bytes outside A to Z stay as they are and the length does not change, so offsets found in the
// copy also fit the original.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Gives at least one line, even for empty text, and a final newline adds an empty last line:
// "a\r\nb\n" yields "a", "b" and "". One carriage return is dropped from the end of a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) return lines;
    text.remove_prefix(newline + 1);
  }
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    const std::size_t begin = at;
    while (at < text.size() && !is_blank(text[at])) ++at;
    // Blanks at the end of the text leave an empty range here, which is skipped, so the result
    // holds no empty pieces.
    if (at > begin) pieces.push_back(text.substr(begin, at - begin));
  }
  return pieces;
}

std::optional<double> read_decimal(std::string_view text) {
  // from_chars does not accept a leading plus, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The entire text must be used, so "5 s" and " 5" give none, as does a value out of double's
  // range. from_chars does read "nan" and "inf", so callers must expect results that are not
  // finite.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> utc_ms(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                   unsigned second) {
  using namespace std::chrono;
  // The std::chrono names are spelled out because the parameters year, month and day hide them.
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // ok() refuses days such as 30 February. Second 60 is let through for leap seconds and rolls
  // over: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto at = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

// Accepts the full name or its first three letters, so "Sep" and "September" give 9 but "Sept"
// gives none. The second value is the word's length, by which the caller can move on.
std::optional<std::pair<unsigned, std::size_t>> english_month(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && is_letter(text[length])) ++length;
  const std::string word = ascii_lower(text.substr(0, length));
  for (unsigned index = 0; index < month_names.size(); ++index) {
    if (word == month_names[index] || word == month_names[index].substr(0, 3)) return std::pair{index + 1, length};
  }
  return std::nullopt;
}

// For "Tue, 01 Jul 2003 10:52:37 +0200" the local time less 120 minutes gives 08:52:37 UTC. The
// day name is passed over without being compared with the date.
std::optional<std::int64_t> rfc2822_ms(std::string_view text) {
  Scanner scan{trim(text)};
  // An optional day name and its comma.
  if (Scanner ahead = scan; ahead.letters().size() == 3 && (ahead.skip_blanks(), ahead.take(','))) scan = ahead;
  scan.skip_blanks();
  const std::optional<unsigned> day = scan.number(1, 2);
  scan.skip_blanks();
  const auto month = english_month(scan.text);
  // This format takes the short month only, so "July" is refused here although english_month knows
  // it.
  if (!day || !month || month->second != 3) return std::nullopt;
  scan.text.remove_prefix(3);
  scan.skip_blanks();
  // The count of digits tells "03" from "0003", which are the same number. Two digits turn at 50,
  // so "49" is 2049 and "50" is 1950; three digits count from 1900, so "103" is 2003.
  std::size_t year_digits = 0;
  std::optional<unsigned> year = scan.number(2, 4, &year_digits);
  if (!year) return std::nullopt;
  // Older mail wrote two or three digits.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  else if (year_digits == 3) *year += 1900;
  scan.skip_blanks();
  const std::optional<unsigned> hour = scan.number(2, 2);
  if (!hour || !scan.take(':')) return std::nullopt;
  const std::optional<unsigned> minute = scan.number(2, 2);
  // Seconds may be left out and then count as 0, but a second colon must be followed by two
  // digits.
  std::optional<unsigned> second = 0u;
  if (scan.take(':')) second = scan.number(2, 2);
  if (!minute || !second) return std::nullopt;
  scan.skip_blanks();
  const std::optional<int> offset = rfc2822_zone(scan);
  scan.skip_blanks();
  if (!offset || !scan.done()) return std::nullopt;
  const std::optional<std::int64_t> local =
      utc_ms(static_cast<int>(*year), month->first, *day, *hour, *minute, *second);
  if (!local) return std::nullopt;
  return *local - static_cast<std::int64_t>(*offset) * 60'000;
}

std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
  Scanner scan{text};
  const std::optional<unsigned> year = scan.number(4, 4);
  if (!year || !scan.take('-')) return std::nullopt;
  const std::optional<unsigned> month = scan.number(2, 2);
  if (!month || !scan.take('-')) return std::nullopt;
  const std::optional<unsigned> day = scan.number(2, 2);
  if (!day || !(scan.take('T') || scan.take('t') || scan.take(' '))) return std::nullopt;
  const std::optional<unsigned> hour = scan.number(2, 2);
  if (!hour || !scan.take(':')) return std::nullopt;
  const std::optional<unsigned> minute = scan.number(2, 2);
  if (!minute || !scan.take(':')) return std::nullopt;
  const std::optional<unsigned> second = scan.number(2, 2);
  if (!second) return std::nullopt;
  std::int64_t fraction_ms = 0;
  if (scan.take('.')) {
    std::size_t digits = 0;
    // Each digit is worth a tenth of the one before: ".5" adds 500 and ".1239" adds 100 + 20 + 3.
    // From the fourth digit on the scale is 0, so finer digits are read but cut off, not rounded.
    std::int64_t scale = 100;
    while (digits < scan.text.size() && is_digit(scan.text[digits])) {
      fraction_ms += (scan.text[digits] - '0') * scale;
      scale /= 10;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    scan.text.remove_prefix(digits);
  }
  int offset = 0;
  // UTC needs no work, as `offset` is already 0. Text with neither this letter nor a signed offset
  // is refused below.
  if (scan.take('Z') || scan.take('z')) {
  } else if (!scan.done() && (scan.text.front() == '+' || scan.text.front() == '-')) {
    const int sign = scan.text.front() == '-' ? -1 : 1;
    scan.text.remove_prefix(1);
    const std::optional<unsigned> offset_hours = scan.number(2, 2);
    if (!offset_hours || !scan.take(':')) return std::nullopt;
    const std::optional<unsigned> offset_minutes = scan.number(2, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset = sign * static_cast<int>(*offset_hours * 60 + *offset_minutes);
  } else {
    return std::nullopt;
  }
  if (!scan.done()) return std::nullopt;
  const std::optional<std::int64_t> local = utc_ms(static_cast<int>(*year), *month, *day, *hour, *minute, *second);
  if (!local) return std::nullopt;
  // A zone east of UTC is ahead of it, so its offset is taken away; "-03:30" is -210 minutes and
  // adds 12,600,000 ms.
  return *local + fraction_ms - static_cast<std::int64_t>(offset) * 60'000;
}

}  // namespace quenda::notch
