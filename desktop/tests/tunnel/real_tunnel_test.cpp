// The supervisor and the doctor command with the real quenda-tunnel: its handshake, its shutdown
// at exit, where the proxy secret may appear, and the doctor's report.
#include <gtest/gtest.h>

#include <string>

#include "lib/process.h"
#include "support/stderr_to_file.h"
#include "tunnel/doctor.h"
#include "tunnel/frames.h"
#include "tunnel_fixture.h"

namespace quenda::tunnel {
namespace {

using namespace testing;

// The path comes from the build as a macro, so the tests run the program that was built with them.
const std::filesystem::path kTunnel = QUENDA_TUNNEL_PROGRAM;
// Given to both doctor runs below, so that their reports describe the same setup.
const std::filesystem::path kTor = "/usr/sbin/tor";

// One real child is followed from its start to its end. The log is opened before the harness so
// that what the start writes to standard error is in it too, and it is searched for the secret
// only after the stop.
TEST(RealTunnel, exit_asks_the_tunnel_to_shut_down_and_leaves_no_process_or_secret_behind) {
  quenda::testing::StderrToFile log;
  Harness harness;
  auto supervisor = harness.make(kTunnel);
  const Outcome status = supervisor->call("net.status", Json::object());
  ASSERT_FALSE(failed(status)) << problem_of(status).message;
  EXPECT_TRUE(result_of(status).is_object());
  EXPECT_EQ(harness.page.states(), (std::vector<std::string>{"starting", "running"}));
  // Taken while the child lives, since child_pid() is empty after the stop. The successful call
  // above is what makes the dereference valid.
  const int pid = *supervisor->child_pid();

  // The secret goes only inside net.start, on the pipe.
  const std::string secret = supervisor->setup().proxy_secret;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string command_line = quenda::testing::read_file(proc + "/cmdline");
  // Finding the argument proves that the file was really read: read_file gives an empty string for
  // a file it cannot open, and the search for the secret would then pass without checking
  // anything.
  EXPECT_NE(command_line.find("serve-stdio"), std::string::npos);
  EXPECT_EQ(command_line.find(secret), std::string::npos);
  EXPECT_EQ(quenda::testing::read_file(proc + "/environ").find(secret), std::string::npos);
  // Its own process group, apart from this program's.
  EXPECT_EQ(::getpgid(pid), pid);

  // The checks below do not wait, so stop() must return only once the child is gone and the page
  // has been told.
  supervisor->stop();
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(supervisor->child_pid());
  EXPECT_EQ(harness.page.states().back(), "stopped");
  // An exit that was asked for must not be taken for a crash, which would announce a restart.
  EXPECT_EQ(harness.page.count_state("restarting"), 0u);
  EXPECT_EQ(problem_of(supervisor->call("net.status", Json::object())).code, "tunnel_stopping");
  EXPECT_EQ(log.finish().find(secret), std::string::npos);
}

// The report is compared with one taken by running the program directly on the same state folder
// and tor path.
TEST(RealTunnel, doctor_report_reaches_the_page_unchanged) {
  TunnelFolder folder;
  SupervisorSetup setup;
  setup.tunnel_bin = kTunnel;
  setup.state_dir = folder.state_dir();
  setup.tor_bin = kTor;
  const Outcome report = run_tunnel_doctor(setup);
  ASSERT_FALSE(failed(report)) << problem_of(report).message;

  // The same run straight from the program, member for member and in its order.
  ProcessRun direct;
  // These arguments have to match the ones run_tunnel_doctor builds from the setup; a different
  // folder or tor path would give a different report.
  direct.spec.command.program = kTunnel.string();
  direct.spec.command.args = {"doctor", "--state-dir", folder.state_dir().string(), "--tor-bin", kTor.string()};
  const ProcessEnd end = run_process(std::move(direct));
  const std::optional<Json> expected = parse_strict_json(end.output);
  ASSERT_TRUE(expected);
  // Both sides are parsed and written out again, so spacing in the program's output does not
  // count, while values do.
  EXPECT_EQ(result_of(report).dump(), expected->dump());
  EXPECT_TRUE(result_of(report).contains("checks"));
  EXPECT_EQ(result_of(report)["stateDir"], folder.state_dir().string());
}

// Each case is a small script put in the place of the tunnel program; only what it prints decides
// the outcome, not its exit status.
TEST(TunnelDoctor, output_that_is_not_one_object_is_invalid_and_a_failing_report_still_counts) {
  TunnelFolder folder;
  const RpcProblem invalid{"doctor_invalid", "O diagnóstico do túnel devolveu uma resposta inválida.", false};
  struct Case {
    std::string name;
    std::string body;
    std::optional<RpcProblem> expected;  // none: the object comes back
  };
  // The capped case prints 1,100,000 spaces and then `{}`, which would be a valid object if read
  // whole, so only the cap can make it invalid. The last case has white space around its object
  // and exits with 1, and is still a report.
  const std::vector<Case> cases = {
      {"an array", "echo '[1,2]'\n", invalid},
      {"nothing", "exit 0\n", invalid},
      {"two objects", "echo '{\"a\":1}{\"b\":2}'\n", invalid},
      {"a repeated member", "echo '{\"a\":1,\"a\":2}'\n", invalid},
      {"past the output cap", "head -c 1100000 /dev/zero | tr '\\0' ' '\necho '{}'\n", invalid},
      {"exit 1 with a report", "printf ' {\"ok\":false,\"checks\":{}}\\n\\n'\nexit 1\n", std::nullopt},
  };
  for (const Case& each : cases) {
    SupervisorSetup setup;
    setup.tunnel_bin = folder.script("doctor", each.body);
    setup.state_dir = folder.state_dir();
    const Outcome outcome = run_tunnel_doctor(setup);
    if (each.expected) {
      EXPECT_EQ(problem_of(outcome), *each.expected) << each.name;
    } else {
      ASSERT_FALSE(failed(outcome)) << each.name;
      EXPECT_EQ(result_of(outcome).dump(), R"({"ok":false,"checks":{}})");
    }
  }
}

// The script starts a sleeping helper, writes down its pid and waits for it, so both outlive the
// one-second limit given to the call.
TEST(TunnelDoctor, a_doctor_that_hangs_is_killed_with_its_group) {
  TunnelFolder folder;
  SupervisorSetup setup;
  const auto helper_pid = folder.path() / "helper.pid";
  setup.tunnel_bin = folder.script("doctor", "sleep 300 &\necho $! > " + helper_pid.string() + "\nwait\n");
  setup.state_dir = folder.state_dir();
  const Outcome outcome = run_tunnel_doctor(setup, std::chrono::milliseconds(1000));
  ASSERT_TRUE(failed(outcome));
  EXPECT_EQ(problem_of(outcome).code, "doctor_unavailable");
  EXPECT_TRUE(problem_of(outcome).retryable);
  // The helper is the script's child, not this program's. Killing the script alone would leave it
  // asleep for 300 seconds, so its end shows that the whole group was killed.
  const int helper = std::stoi(quenda::testing::read_file(helper_pid));
  // Waited for, because the helper's end is not tied to the return of the call.
  EXPECT_TRUE(eventually([&] { return !process_running(helper); }));
}

// The code is the one a hanging doctor gets too; the start of the message is what tells a failed
// launch apart.
TEST(TunnelDoctor, a_doctor_that_cannot_start_is_unavailable) {
  TunnelFolder folder;
  SupervisorSetup setup;
  setup.tunnel_bin = folder.path() / "missing";
  setup.state_dir = folder.state_dir();
  const RpcProblem problem = problem_of(run_tunnel_doctor(setup));
  EXPECT_EQ(problem.code, "doctor_unavailable");
  EXPECT_TRUE(problem.message.starts_with("Não foi possível abrir o diagnóstico do túnel: ")) << problem.message;
}

}  // namespace
}  // namespace quenda::tunnel
