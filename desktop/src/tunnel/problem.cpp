/*
 * Builds a JSON error object by copying each RpcProblem field under its own name.
 */
#include "tunnel/problem.h"

namespace quenda::tunnel {

host::Json rpc_problem_json(const RpcProblem& problem) {
  host::Json json = host::Json::object();
  json["code"] = problem.code;
  json["message"] = problem.message;
  json["retryable"] = problem.retryable;
  return json;
}

}  // namespace quenda::tunnel
