// What a command body gives back: the value the page's call resolves with, or the error value it
// is rejected with, in the one error form fixed for the command's family.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"

namespace quenda::commands {

// A successful answer. Ordered, so a record keeps its members in declaration order for the page.
using Answer = nlohmann::ordered_json;

// The error form of most commands: one message, which reaches the page as a JSON string.
struct TextError {
  std::string text;
};

// The error form of the tunnel commands: {code, message, retryable}, in that order. The tunnel
// supervisor's own record takes its place when remote access lands.
struct RpcProblem {
  std::string code;        // snake_case word the page tests
  std::string message;     // for the user
  bool retryable = false;  // whether the same call may succeed later
};

template <class Error>
class Result {
 public:
  Result(Answer value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return outcome_.index() == 0; }
  Answer& value() { return std::get<0>(outcome_); }
  Error& error() { return std::get<1>(outcome_); }

 private:
  std::variant<Answer, Error> outcome_;
};

// The error values as the page receives them.
nlohmann::ordered_json error_json(TextError error);
nlohmann::ordered_json error_json(CommandError error);
nlohmann::ordered_json error_json(RpcProblem problem);

template <class Error>
inline constexpr bool is_error_form =
    std::is_same_v<Error, TextError> || std::is_same_v<Error, CommandError> ||
    std::is_same_v<Error, RpcProblem>;

// "command `<name>` is not available in this build", in the form of `Error`: the answer of every
// command whose work this build does not carry.
template <class Error>
Error not_available(std::string_view command) {
  static_assert(is_error_form<Error>);
  std::string text = "command `" + std::string(command) + "` is not available in this build";
  if constexpr (std::is_same_v<Error, TextError>) {
    return {std::move(text)};
  } else if constexpr (std::is_same_v<Error, CommandError>) {
    return {std::string(error_code::unsupported), std::move(text)};
  } else {
    return {"unsupported", std::move(text), false};
  }
}

// The answer of a body that ended by throwing instead of returning, in the form of `Error`, so the
// page still gets an answer of the shape it reads. The codes are the families' catch-all words.
template <class Error>
Error body_failed(std::string_view command, std::string_view reason) {
  static_assert(is_error_form<Error>);
  std::string text = "command `" + std::string(command) + "` failed: " + std::string(reason);
  if constexpr (std::is_same_v<Error, TextError>) {
    return {std::move(text)};
  } else if constexpr (std::is_same_v<Error, CommandError>) {
    return {std::string(error_code::io), std::move(text)};
  } else {
    return {"tunnel_internal", std::move(text), true};
  }
}

}  // namespace quenda::commands
