/*
 * Runs the curl program for one GET request and turns its output into a response or a usage
 * failure. curl_get checks the fields, starts the process and gives what it printed to
 * parse_curl_output. A caller then passes the response to refused_answer, which judges the status
 * and, for 429, finds the end of the back-off through rate_limit_until and retry_after_ms. No
 * state is kept between calls.
 */
#include "notch/usage/http/curl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/process.h"
#include "lib/utf8.h"
#include "notch/usage/text.h"

namespace quenda::notch {

namespace {

using Kind = UsageFailure::Kind;

constexpr std::uint64_t kMinimumBackoffMs = 60'000;
// 1 MiB, the size named in the TooMuchOutput message below; the two must change together.
constexpr std::size_t kOutputCap = 1 << 20;
// curl's code for a transfer that hit --max-time.
constexpr int kCurlTimedOut = 28;

// stat follows links, so a link to a regular file counts while a folder or a missing path does
// not.
bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The length 3 is given because the set contains a NUL, at which a plain C string would end.
bool can_travel_as_header(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// from_chars takes no "+" and stops at the first non-digit, so the end is checked as well: "200"
// passes, "200x" and the too large "70000" do not.
std::optional<std::uint16_t> status_code(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::uint16_t status = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), status);
  if (error != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return status;
}

// One response head: its status line and fields. A status line empties the fields read before it.
void parse_head(std::string_view head, CurlResponse& response) {
  // Cleared at the start, so after several heads only the last one counts.
  response.status = 0;
  response.headers.clear();
  for (std::string_view line : split_lines(head)) {
    if (line.empty()) continue;
    if (line.starts_with("HTTP/")) {
      const std::vector<std::string_view> pieces = split_blanks(line.substr(5));
      // "HTTP/1.1 200 OK" leaves the pieces "1.1", "200" and "OK"; the reason text may be missing.
      // An unreadable code leaves status 0, which refused_answer reports as a failure.
      if (pieces.size() >= 2) {
        if (std::optional<std::uint16_t> status = status_code(pieces[1])) response.status = *status;
      }
      response.headers.clear();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are lower-cased here because header_value compares them as stored. Only the first
    // colon splits, so a value such as "10:20" stays whole.
    response.headers.push_back({ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
}

// Without error text the exit code stands in, as in "curl 7", or 0 when the process did not exit
// by itself.
std::string network_message(const ProcessEnd& end) {
  std::string text = lossy_utf8(trim(end.errors));
  if (text.empty()) text = "curl " + std::to_string(end.how == ProcessEnd::How::Exited ? end.code : 0);
  return hide_bearer_tokens(text);
}

}  // namespace

CurlResult curl_get(const std::string& url, const std::array<HeaderField, 3>& headers, const CurlSettings& settings) {
  for (const HeaderField& field : headers) {
    // A line break would end the field and start another one: nothing is sent.
    if (!can_travel_as_header(field.name) || !can_travel_as_header(field.value)) {
      return UsageFailure::of(Kind::NeedsAuth);
    }
  }
  std::optional<std::filesystem::path> program;
  if (is_plain_file(settings.preferred)) program = settings.preferred;
  else program = program_on_path("curl");
  if (!program) return UsageFailure::of(Kind::CurlMissing);

  ProcessRun run;
  run.spec.command.program = program->string();
  // -q must come first: it is what keeps ~/.curlrc out, whose --verbose would print the token.
  run.spec.command.args = {"-q", "--silent", "--show-error", "--include", "--max-time", "15",
                           "-H", "Cache-Control: no-cache, no-store", "-H", "@-", url};
  run.spec.errors = ChildStream::Pipe;
  // These fields stay out of the argument list, which other processes can see: "-H @-" makes curl
  // read them from standard input, one per line.
  std::string input;
  for (const HeaderField& field : headers) input += field.name + ": " + field.value + "\n";
  run.input = std::move(input);
  run.output_cap = kOutputCap;
  // A limit on the process itself, beside curl's own --max-time of 15 seconds.
  run.limit = settings.watchdog;

  const ProcessEnd end = run_process(std::move(run));
  switch (end.how) {
    case ProcessEnd::How::NotStarted: return UsageFailure::network(end.failure);
    case ProcessEnd::How::TimedOut: return UsageFailure::of(Kind::Timeout);
    case ProcessEnd::How::TooMuchOutput: return UsageFailure::network("curl: resposta acima de 1 MiB");
    case ProcessEnd::How::Signalled: return UsageFailure::network(network_message(end));
    case ProcessEnd::How::Exited: break;
  }
  // Without --fail, curl also exits with 0 on an HTTP error, so a 401 or 429 comes back as a
  // response and is left to refused_answer.
  if (end.code == 0) return parse_curl_output(end.output);
  if (end.code == kCurlTimedOut) return UsageFailure::of(Kind::Timeout);
  return UsageFailure::network(network_message(end));
}

// With --include several heads may come before the body, such as a "100 Continue" ahead of the
// final answer. Each pass takes one head, and whatever follows the last is the body.
CurlResponse parse_curl_output(std::string_view bytes) {
  CurlResponse response;
  std::size_t position = 0;
  while (bytes.size() - position >= 5 && bytes.substr(position, 5) == "HTTP/") {
    std::optional<std::size_t> head_end;  // just past the head's last line feed
    std::size_t next = 0;                 // where the following part begins
    // A head ends at a line feed followed by an empty line, which may end in "\r\n" or "\n". In
    // "HTTP/1.1 200 OK\r\n\r\nhi" the first feed is at 16, so head_end is 17, next is 19 and the
    // body is "hi".
    for (std::size_t at = bytes.find('\n', position); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
      if (bytes.size() - at - 1 >= 2 && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') {
        head_end = at + 1, next = at + 3;
        break;
      }
      if (at + 1 < bytes.size() && bytes[at + 1] == '\n') {
        head_end = at + 1, next = at + 2;
        break;
      }
    }
    // The output stopped inside a head: its status and fields are kept and the body is empty.
    if (!head_end) {
      parse_head(lossy_utf8(bytes.substr(position)), response);
      response.body.clear();
      return response;
    }
    parse_head(lossy_utf8(bytes.substr(position, *head_end - position)), response);
    position = next;
  }
  response.body = lossy_utf8(bytes.substr(position));
  return response;
}

// The first of repeated fields wins. `headers` must hold lower-case names, as parse_head stores
// them.
std::optional<std::string> header_value(const std::vector<HeaderField>& headers, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const HeaderField& field : headers) {
    if (field.name == wanted) return field.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> retry_after_ms(std::string_view value, std::uint64_t now_ms) {
  value = trim(value);
  if (std::optional<double> seconds = read_decimal(value)) {
    // A 0 is still a valid answer, unlike none; rate_limit_until raises it to the minimum.
    if (std::isnan(*seconds) || *seconds <= 0) return 0;
    const double ms = *seconds * 1000;
    // 2^64 as a double; anything at or past it does not fit.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // In range after the tests above, without which the cast would be undefined. "1.5" gives 1500.
    return static_cast<std::uint64_t>(ms);
  }
  if (std::optional<std::int64_t> at = rfc2822_ms(value)) {
    // A date before 1970 becomes 0 instead of wrapping to a huge instant, and a date already past
    // gives no wait.
    const std::uint64_t instant = *at < 0 ? 0 : static_cast<std::uint64_t>(*at);
    return instant > now_ms ? instant - now_ms : 0;
  }
  return std::nullopt;
}

std::uint64_t rate_limit_until(const CurlResponse& response, std::uint64_t now_ms) {
  // The minimum is a floor, not only a default: "5" still waits 60,000 ms, while "120" waits
  // 120,000.
  std::uint64_t wait = kMinimumBackoffMs;
  if (std::optional<std::string> value = header_value(response.headers, "retry-after")) {
    if (std::optional<std::uint64_t> asked = retry_after_ms(*value, now_ms)) wait = std::max(wait, *asked);
  }
  return wait > std::numeric_limits<std::uint64_t>::max() - now_ms ? std::numeric_limits<std::uint64_t>::max()
                                                                   : now_ms + wait;
}

std::optional<UsageFailure> refused_answer(const CurlResponse& response, std::uint64_t now_ms) {
  if (response.status == 401 || response.status == 403) return UsageFailure::of(Kind::NeedsAuth);
  if (response.status == 429) return UsageFailure::rate_limited(rate_limit_until(response, now_ms));
  // curl is not told to follow redirects, so a 3xx ends here as well.
  if (response.status < 200 || response.status > 299) return UsageFailure::http_status(response.status);
  return std::nullopt;
}

// Finds the word in a lower-cased copy but cuts from the original; lower-casing ASCII moves no
// position. "Bearer abc failed" becomes "Bearer *** failed".
std::string hide_bearer_tokens(std::string_view text) {
  std::string out;
  std::size_t position = 0;
  const std::string lower = ascii_lower(text);
  while (true) {
    const std::size_t found = lower.find("bearer ", position);
    if (found == std::string::npos) break;
    std::size_t token = found + 7;
    while (token < text.size() && text[token] == ' ') ++token;
    std::size_t token_end = token;
    while (token_end < text.size() && !is_blank(text[token_end])) ++token_end;
    out.append(text.substr(position, token - position));
    if (token_end > token) out += "***";
    // Lies past the word just found, so each pass moves on and the loop ends.
    position = token_end;
  }
  out.append(text.substr(position));
  return out;
}

}  // namespace quenda::notch
