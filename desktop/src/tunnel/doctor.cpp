/*
 * Runs the tunnel program once, to completion or to the limit, and turns how it ended into either
 * its JSON report or a problem for the page. Only standard output is captured, and it must pass
 * the same strict parser as the service's lines.
 */
#include "tunnel/doctor.h"

#include <string>
#include <utility>

#include "lib/process.h"
#include "tunnel/frames.h"

namespace quenda::tunnel {

namespace {

// The closing true marks the problem as retryable; invalid() gives false.
RpcProblem unavailable(const std::string& cause) {
  return {"doctor_unavailable", "Não foi possível abrir o diagnóstico do túnel: " + cause, true};
}

RpcProblem invalid() { return {"doctor_invalid", "O diagnóstico do túnel devolveu uma resposta inválida.", false}; }

}  // namespace

Outcome run_tunnel_doctor(const SupervisorSetup& setup, std::chrono::milliseconds limit) {
  ProcessRun run;
  run.spec.command.program = setup.tunnel_bin.string();
  run.spec.command.args = {"doctor", "--state-dir", setup.state_dir.string()};
  if (!setup.tor_bin.empty()) {
    run.spec.command.args.push_back("--tor-bin");
    run.spec.command.args.push_back(setup.tor_bin.string());
  }
  child_env(run.spec.command);
  run.spec.input = ChildStream::Null;
  run.spec.errors = ChildStream::Null;
  run.output_cap = kDoctorOutputCap;
  run.limit = limit;
  ProcessEnd end = run_process(std::move(run));
  switch (end.how) {
    case ProcessEnd::How::NotStarted: return unavailable(end.failure);
    case ProcessEnd::How::TimedOut:
      // Whole seconds, rounded down: 30000 ms reads "30 s" and 1500 ms reads "1 s".
      return unavailable("o diagnóstico não terminou em " + std::to_string(limit.count() / 1000) + " s");
    case ProcessEnd::How::TooMuchOutput: return invalid();
    case ProcessEnd::How::Exited:
    case ProcessEnd::How::Signalled: break;
  }
  // The exit code is not read: a report that says "not ok" comes with exit code 1.
  std::optional<host::Json> report = parse_strict_json(end.output);
  // Valid JSON of another kind, such as an array or a number, is refused too.
  if (!report || !report->is_object()) return invalid();
  return std::move(*report);
}

}  // namespace quenda::tunnel
