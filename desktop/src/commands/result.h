// What a command body gives back: the value the page's call resolves with, or the error value it
// is rejected with, in the one error form fixed for the command's family.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"
#include "tunnel/problem.h"

namespace quenda::commands {

// A successful answer. Ordered, so a record keeps its members in declaration order for the page.
using Answer = nlohmann::ordered_json;

// The error form of most commands: one message, which reaches the page as a JSON string.
struct TextError {
  std::string text;
};

// The error form of the tunnel commands: {code, message, retryable}, in that order.
using RpcProblem = tunnel::RpcProblem;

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

// A command name usable as a template argument.
template <std::size_t N>
struct CommandName {
  constexpr CommandName(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N] = {};
};

// The commands whose work this build does not carry, sorted: every body that answers with
// `not_carried` has entered its command here before the program's main runs, so the page can ask
// for the list and leave out what would only say "not available".
std::vector<std::string> commands_not_carried();

namespace detail {
void enter_not_carried(std::string_view command);
template <CommandName Name>
struct NotCarriedEntry {
  static inline const bool entered = (enter_not_carried(Name.view()), true);
};
}  // namespace detail

// "command `<name>` is not available in this build", in the form of `Error`: the answer of every
// command whose work this build does not carry. Naming the command here is what enters it in
// `commands_not_carried`; the body that brings the work drops the call, and the entry goes with it.
template <CommandName Name, class Error>
Error not_carried() {
  static_assert(is_error_form<Error>);
  static_cast<void>(&detail::NotCarriedEntry<Name>::entered);
  std::string text = "command `" + std::string(Name.view()) + "` is not available in this build";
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
    return {"tunnel_internal", "A operação do túnel foi interrompida: " + std::move(text), true};
  }
}

}  // namespace quenda::commands
