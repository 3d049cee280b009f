// The JSON-lines log: one object per line to the output, the newest entries kept for
// `logs.tail`. Messages and fields are redacted before they are written or kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::tunnel {

enum class Level { debug, info, warn, error };

std::string_view level_name(Level level) noexcept;

struct Entry {
  std::string ts;  // utc_timestamp of the entry's time
  Level level = Level::info;
  std::string message;    // redacted
  nlohmann::json fields;  // redacted; null when there are none
};

// {"ts", "level", "message", "fields"?} in that order, fields with their keys in ascending order.
nlohmann::ordered_json entry_json(const Entry& entry);

class Logger {
 public:
  using Output = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // A formatted message to log at the level the function was made for.
  using LogFunction = std::function<void(std::string_view message)>;

  static constexpr std::size_t default_limit = 500;

  // `output` receives each encoded line with its line feed, under the logger's lock.
  explicit Logger(Output output, std::size_t limit = default_limit, Clock now = {});

  // "" and "info" (after trimming white space and lower-casing) log from info up, "debug" logs
  // everything. Throws std::invalid_argument "log level must be info or debug" and keeps the
  // level otherwise.
  void set_level(std::string_view level);

  void debug(std::string_view message, const nlohmann::json& fields = nullptr);
  void info(std::string_view message, const nlohmann::json& fields = nullptr);
  void warn(std::string_view message, const nlohmann::json& fields = nullptr);
  void error(std::string_view message, const nlohmann::json& fields = nullptr);
  void log(Level level, std::string_view message, const nlohmann::json& fields = nullptr);

  // Logs at debug for Level::debug, else at info, without fields: the logging function handed to
  // the network components.
  LogFunction log_function(Level level);

  // The newest `count` entries, oldest first; all of them for a count of 0 or less, or larger
  // than what is kept.
  std::vector<Entry> tail(long long count);

 private:
  std::mutex mutex_;
  Output output_;
  std::size_t limit_;
  int threshold_ = 1;  // debug 0; info, warn and error 1
  Clock now_;
  std::deque<Entry> ring_;
};

// The encoded log line of `entry` with its line feed: "<", ">" and "&" in strings are written as
// \u003c, \u003e and \u0026 and bytes that are not UTF-8 become U+FFFD.
std::string encode_log_line(const Entry& entry);

}  // namespace quenda::tunnel
