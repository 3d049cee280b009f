#include "commands/result.h"

namespace quenda::commands {

nlohmann::ordered_json error_json(TextError error) { return std::move(error.text); }

nlohmann::ordered_json error_json(CommandError error) {
  return command_error_json(std::move(error));
}

nlohmann::ordered_json error_json(RpcProblem problem) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["code"] = std::move(problem.code);
  json["message"] = std::move(problem.message);
  json["retryable"] = problem.retryable;
  return json;
}

}  // namespace quenda::commands
