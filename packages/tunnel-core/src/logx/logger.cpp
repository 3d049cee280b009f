/*
 * Turns a message and its fields into a redacted entry, writes it as one JSON line and keeps it in
 * a bounded queue that tail copies from. One mutex covers the threshold, the output and the queue,
 * so lines are written in the order in which entries are kept. set_level moves the threshold that
 * log compares with an entry's rank.
 */
#include "logx/logger.h"

#include <cmath>
#include <stdexcept>

#include "logx/redact.h"
#include "logx/timestamp.h"

namespace quenda::tunnel {

namespace {

int rank(Level level) noexcept { return level == Level::debug ? 0 : 1; }

// JSON has no form for NaN or infinity, and the library would write null in their place. The
// search goes into arrays and objects at any depth, and a single such number fails the whole
// value.
bool encodable(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!encodable(element)) return false;
    }
  }
  return true;
}

std::string trimmed_lower(std::string_view text) {
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\n\r\f\v");
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  // Reached just for a value outside the enumeration.
  return "info";
}

nlohmann::ordered_json entry_json(const Entry& entry) {
  nlohmann::ordered_json out;
  out["ts"] = entry.ts;
  out["level"] = level_name(entry.level);
  out["message"] = entry.message;
  if (!entry.fields.is_null()) out["fields"] = nlohmann::ordered_json(entry.fields);
  return out;
}

std::string encode_log_line(const Entry& entry) {
  // The default error handler would throw on bytes that are not UTF-8 and lose the entry. Line
  // feeds inside strings come out escaped, so the one added at the end is the only one in the
  // record.
  std::string encoded =
      entry_json(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These three characters appear in the encoding only inside strings.
  std::string line;
  line.reserve(encoded.size() + 1);
  for (char c : encoded) {
    switch (c) {
      case '<': line += "\\u003c"; break;
      case '>': line += "\\u003e"; break;
      case '&': line += "\\u0026"; break;
      default: line += c;
    }
  }
  line += '\n';
  return line;
}

Logger::Logger(Output output, std::size_t limit, Clock now)
    : output_(std::move(output)), limit_(limit), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::set_level(std::string_view level) {
  std::string word = trimmed_lower(level);
  std::lock_guard lock(mutex_);
  // " DEBUG\n" arrives here as "debug" and sets 0. "warn" and "error" are refused as thresholds,
  // because ranks have just two steps.
  if (word.empty() || word == "info") {
    threshold_ = 1;
  } else if (word == "debug") {
    threshold_ = 0;
  } else {
    throw std::invalid_argument("log level must be info or debug");
  }
}

void Logger::debug(std::string_view message, const nlohmann::json& fields) {
  log(Level::debug, message, fields);
}
void Logger::info(std::string_view message, const nlohmann::json& fields) {
  log(Level::info, message, fields);
}
void Logger::warn(std::string_view message, const nlohmann::json& fields) {
  log(Level::warn, message, fields);
}
void Logger::error(std::string_view message, const nlohmann::json& fields) {
  log(Level::error, message, fields);
}

void Logger::log(Level level, std::string_view message, const nlohmann::json& fields) {
  // Held across the clock and the output as well, so neither may call back into this logger: the
  // mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (rank(level) < threshold_) return;
  Entry entry{utc_timestamp(now_()), level, redact_text(message), redact_fields(fields)};
  // One number that cannot be encoded replaces the whole set of fields, while the message is still
  // logged.
  if (!encodable(entry.fields)) entry.fields = {{"serialization", "[redacted]"}};
  // The output runs before the entry is kept, so an entry whose output throws does not reach the
  // queue. Without an output, entries are still kept for tail.
  if (output_) output_(encode_log_line(entry));
  ring_.push_back(std::move(entry));
  while (ring_.size() > limit_) ring_.pop_front();
}

// The returned function holds a plain pointer to this logger, which must outlive it. Warn and
// error become info here.
Logger::LogFunction Logger::log_function(Level level) {
  Level chosen = level == Level::debug ? Level::debug : Level::info;
  return [this, chosen](std::string_view message) { log(chosen, message); };
}

std::vector<Entry> Logger::tail(long long count) {
  std::lock_guard lock(mutex_);
  // With 5 entries kept, a count of 2 copies the fourth and fifth; a count of 0, -1 or 9 leaves
  // this at 5.
  std::size_t take = ring_.size();
  if (count > 0 && static_cast<unsigned long long>(count) < ring_.size()) {
    take = static_cast<std::size_t>(count);
  }
  std::vector<Entry> out(ring_.end() - static_cast<std::ptrdiff_t>(take), ring_.end());
  // Works on the copies, after the lines were written, and leaves the queue unchanged.
  for (auto& entry : out) entry.fields = redact_fields(entry.fields);
  return out;
}

}  // namespace quenda::tunnel
