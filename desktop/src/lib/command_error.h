// The failure answer of the Workspace commands (files, document graph, office conversion,
// reveal, open): a code word the page tests and a message for the user.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace quenda {

struct CommandError {
  std::string code;     // one of the words in error_code
  std::string message;  // in the current locale; for I/O failures ends in the system's text
};

namespace error_code {
inline constexpr std::string_view invalid = "invalid";          // an unusable argument
inline constexpr std::string_view not_found = "not_found";      // the path or item does not exist
inline constexpr std::string_view denied = "denied";            // permission denied
inline constexpr std::string_view exists = "exists";            // the target already exists
inline constexpr std::string_view io = "io";                    // any other I/O failure
inline constexpr std::string_view is_dir = "is_dir";            // a folder where a file is read
inline constexpr std::string_view too_large = "too_large";      // over the reading limit
inline constexpr std::string_view binary = "binary";            // the file is not text
inline constexpr std::string_view conflict = "conflict";        // changed on disk since read
inline constexpr std::string_view unsupported = "unsupported";  // type or operation unsupported
inline constexpr std::string_view timeout = "timeout";          // the time limit ran out
inline constexpr std::string_view cancelled = "cancelled";      // the scan was cancelled
inline constexpr std::string_view open = "open";                // revealing or opening failed
inline constexpr std::string_view trash = "trash";              // the trash refused the item
inline constexpr std::string_view missing_tool = "missing_tool";  // a program it needs is absent
}  // namespace error_code

// {"code": ..., "message": ...}, in that order. Bytes that are not UTF-8 (a file name can hold
// any) become U+FFFD, so the value can always be serialised.
nlohmann::ordered_json command_error_json(CommandError error);

// not_found, denied or exists for those kinds of `error`, io for any other; the message is
// "<context>: <the system's text> (os error <number>)" for an error of the operating system,
// "<context>: <its text>" for any other.
CommandError command_error_from_io(std::string_view context, const std::error_code& error);
// The same for an errno value.
CommandError command_error_from_errno(std::string_view context, int error);

// A value, or the CommandError that kept it from being made.
template <class T>
class Expected {
 public:
  Expected(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  Expected(CommandError error) : outcome_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return outcome_.index() == 0; }
  T& value() { return std::get<0>(outcome_); }
  const T& value() const { return std::get<0>(outcome_); }
  CommandError& error() { return std::get<1>(outcome_); }
  const CommandError& error() const { return std::get<1>(outcome_); }

 private:
  std::variant<T, CommandError> outcome_;
};

}  // namespace quenda
