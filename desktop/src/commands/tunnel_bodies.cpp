// The page's three tunnel commands. Each runs on the blocking pool: it may wait on the tunnel
// program's start and replies, on a doctor run or on the Secret Service.
#include "commands/bodies.h"

#include <utility>

#include "tunnel/doctor.h"
#include "tunnel/legacy_key.h"

namespace quenda::commands::body {

namespace {

Result<RpcProblem> answer_of(tunnel::Outcome outcome) {
  if (auto* problem = std::get_if<RpcProblem>(&outcome)) return std::move(*problem);
  return Answer(std::move(std::get<host::Json>(outcome)));
}

}  // namespace

Result<RpcProblem> tunnel_call(const Caller&, TunnelSupervisor& supervisor, std::string command, host::Json args) {
  return answer_of(supervisor.call(command, std::move(args)));
}

Result<RpcProblem> tunnel_doctor(const Caller&, TunnelSupervisor& supervisor) {
  return answer_of(tunnel::run_tunnel_doctor(supervisor.setup()));
}

Result<RpcProblem> tunnel_delete_api_key(const Caller&, TunnelSupervisor& supervisor) {
  return answer_of(tunnel::delete_legacy_api_key(supervisor.setup().legacy_key));
}

}  // namespace quenda::commands::body
