/*
 * Collects the names of commands that enter themselves during static initialization, and turns
 * each error form into the JSON the page receives.
 */
#include "commands/result.h"

#include <set>

namespace quenda::commands {

namespace {

// Filled while the program's static objects are made, read afterwards.
std::set<std::string, std::less<>>& not_carried_set() {
  // Built on first use, so static initializers in other source files can enter names whatever
  // order they run in.
  static std::set<std::string, std::less<>> names;
  return names;
}

}  // namespace

namespace detail {
void enter_not_carried(std::string_view command) { not_carried_set().emplace(command); }
}  // namespace detail

std::vector<std::string> commands_not_carried() {
  const auto& names = not_carried_set();
  return {names.begin(), names.end()};
}

nlohmann::ordered_json error_json(TextError error) { return std::move(error.text); }

nlohmann::ordered_json error_json(CommandError error) {
  return command_error_json(std::move(error));
}

nlohmann::ordered_json error_json(RpcProblem problem) { return tunnel::rpc_problem_json(problem); }

}  // namespace quenda::commands
