// The one error record of the tunnel commands: what the desktop makes when a tunnel call cannot be
// answered, and what the tunnel program itself sends in an error reply.
#pragma once

#include <string>
#include <variant>

#include "host/ipc.h"

namespace quenda::tunnel {

struct RpcProblem {
  std::string code;        // stable snake_case word the page tests
  std::string message;     // Portuguese text for a person
  bool retryable = false;  // whether the same call may succeed if simply made again later

  bool operator==(const RpcProblem&) const = default;
};

// A request's outcome: the result of the tunnel program's reply, or the problem in its place.
using Outcome = std::variant<host::Json, RpcProblem>;

inline bool failed(const Outcome& outcome) { return std::holds_alternative<RpcProblem>(outcome); }

// {"code", "message", "retryable"}, exactly these and in this order: how the page receives one.
host::Json rpc_problem_json(const RpcProblem& problem);

}  // namespace quenda::tunnel
