// The metrics pass over real sessions: CPU share between passes, foreground jobs, the shell's
// folder and the agents running in the terminal.
#include "workspace/terminal/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_agents.h"
#include "support.h"
#include "workspace/terminal/manager.h"

namespace quenda::terminal {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Harness;
using testing::RecordingChannel;
using testing::TempFolder;

std::shared_ptr<RecordingChannel> channel() { return std::make_shared<RecordingChannel>(); }

// Each call runs a whole metrics pass over every terminal and so takes a new processor sample as
// well. How often a test calls this decides what its next CPU share is measured from.
std::optional<TerminalMetrics> metrics_of(TerminalManager& terminals, std::uint32_t id) {
  for (TerminalMetrics& record : terminal_metrics(terminals)) {
    if (record.id == id) return record;
  }
  return std::nullopt;
}

TEST(TerminalMetricsPass, two_busy_loops_get_a_share_from_the_second_pass) {
  Harness run;
  // The count of three is the outer shell, held by wait, and the two loops.
  TerminalInfo info = run.start("sh -c 'while :; do :; done' & sh -c 'while :; do :; done' & wait", channel());
  ASSERT_TRUE(eventually([&] { return metrics_of(run.manager(), info.id)->processes == 3; }));
  // The pass above sampled every process once; this one measures from it.
  std::optional<TerminalMetrics> first = metrics_of(run.manager(), info.id);
  // The pause is the span the second pass measures over. With a processor each, the loops use
  // about one second of processor time in this half second, a share of 200; the bound of 250
  // leaves room for uneven timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::optional<TerminalMetrics> second = metrics_of(run.manager(), info.id);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(second->available);
  EXPECT_GT(*second->memory_bytes, 0u);
  ASSERT_TRUE(second->cpu_percent);
  // How much processor time the loops get depends on what else the machine runs, so only the
  // bounds are certain: some share, and never more than two processors' worth.
  EXPECT_GT(*second->cpu_percent, 0.0f) << "two processes spinning";
  EXPECT_LT(*second->cpu_percent, 250.0f);
  EXPECT_FALSE(second->foreground) << "the shell holds its own foreground";
  EXPECT_FALSE(second->agent);

  // Values that are not known are left out of the JSON altogether instead of being written as
  // null.
  host::Json answer = metrics_json({*second});
  EXPECT_FALSE(answer[0].contains("agentTurn"));
  EXPECT_FALSE(answer[0].contains("outputAgeMs")) << "the terminal printed nothing";
}

TEST(TerminalMetricsPass, new_terminal_first_pass_has_no_cpu_share_yet) {
  Harness run;
  TerminalInfo info = run.start("echo out; sleep 100", channel());
  ASSERT_TRUE(eventually([&] {
    auto record = metrics_of(run.manager(), info.id);
    return record->output_age_ms.has_value();
  }));
  // A second harness has a manager that has never run a pass. The loop above already ran passes on
  // the first one, so its terminal may have a share by now.
  Harness other;
  TerminalInfo fresh = other.start("sleep 100", channel());
  std::optional<TerminalMetrics> record = metrics_of(other.manager(), fresh.id);
  // A share needs two samples and this is the first, while memory and the process count come from
  // a single reading. The count is only bounded below because the shell may not have started its
  // sleep yet.
  EXPECT_FALSE(record->cpu_percent);
  EXPECT_TRUE(record->memory_bytes);
  EXPECT_GE(record->processes, 1u);
}

// The job moves to a group of its own and then takes the foreground from there. As a background
// group at that moment it would be sent SIGTTOU and stopped by the very call that brings it
// forward, so it ignores that signal first.
TEST(TerminalMetricsPass, ctrl_z_on_a_foreground_job_shows_it_stopped) {
  Harness run;
  // A job that takes the terminal's foreground the way a job-control shell would give it.
  std::string job = testing::python_program() +
                    " -c 'import os, signal, time\n"
                    "signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"
                    "os.setpgid(0, 0)\n"
                    "os.tcsetpgrp(0, os.getpgrp())\n"
                    "print(\"in front\", flush=True)\n"
                    "time.sleep(100)'";
  auto page = channel();
  TerminalInfo info = run.start(job + "; sleep 100", page);
  // The job prints only after it has taken the foreground, so this text means that the handover is
  // done.
  ASSERT_TRUE(page->wait_for_text("in front"));
  std::optional<TerminalMetrics> running;
  ASSERT_TRUE(eventually([&] {
    running = metrics_of(run.manager(), info.id);
    return running->foreground.has_value();
  }));
  EXPECT_FALSE(running->foreground->stopped);
  EXPECT_EQ(running->foreground->command, "python3");
  EXPECT_EQ(running->foreground->cwd, run.home().string());

  // The terminal turns byte 0x1a into SIGTSTP for the foreground group. Only the job is in that
  // group, so it stops while the shell, its parent, stays in its own group and keeps running.
  ASSERT_TRUE(run.manager().write_input(info.id, "\x1a", false).ok());
  EXPECT_TRUE(eventually([&] {
    auto record = metrics_of(run.manager(), info.id);
    return record->foreground && record->foreground->stopped;
  }));
}

TEST(TerminalMetricsPass, cd_in_the_shell_changes_its_folder) {
  Harness run;
  TempFolder elsewhere;
  // The first read holds the shell in its starting folder until a path is written, and the second
  // keeps it alive after the cd so that its folder can still be looked up.
  TerminalInfo info = run.start("read dir; cd \"$dir\"; read wait", channel());
  ASSERT_TRUE(eventually([&] { return metrics_of(run.manager(), info.id)->shell_cwd == run.home().string(); }));
  // The newline completes the first read; without it the shell would go on waiting and never
  // change folder.
  ASSERT_TRUE(run.manager().write_input(info.id, elsewhere.path().string() + "\n", false).ok());
  EXPECT_TRUE(eventually([&] {
    return metrics_of(run.manager(), info.id)->shell_cwd == elsewhere.path().string();
  }));
}

TEST(TerminalMetricsPass, agents_in_the_tree_give_their_folder_turn_and_codex_homes) {
  Harness run;
  fs::path bin = run.home() / "bin";
  testing::install_fake_agents(bin);
  fs::path codex_home = run.home() / ".codex-team";
  // Codex is pointed at its folder by CODEX_HOME, while Claude gets only HOME and falls back to
  // the .claude folder below it. The two terminals cover both ways of finding the folder.
  TerminalInfo codex = run.start("HOME='" + run.home().string() + "' CODEX_HOME='" + codex_home.string() +
                                     "' '" + (bin / "codex").string() + "'; sleep 100",
                                 channel());
  TerminalInfo claude = run.start("HOME='" + run.home().string() + "' '" + (bin / "claude").string() +
                                      "'; sleep 100",
                                  channel());
  std::optional<TerminalMetrics> codex_record, claude_record;
  // Both agents write their session files some time after starting, so a record counts only once
  // its turn is known. Both are kept from the same round.
  ASSERT_TRUE(eventually([&] {
    codex_record = metrics_of(run.manager(), codex.id);
    claude_record = metrics_of(run.manager(), claude.id);
    return codex_record->agent_turn && claude_record->agent_turn;
  }));
  // Both programs look for this file beside themselves, so one file ends the two. The records
  // checked below were already taken and do not change with it.
  std::ofstream(bin / "stop") << "";
  EXPECT_EQ(codex_record->agent, "Codex");
  // canonical needs an existing folder, and this one is created by the fake Codex when it starts.
  // The profile is the folder's name without its leading dot.
  EXPECT_EQ(codex_record->agent_config_dir, fs::canonical(codex_home).string());
  EXPECT_EQ(codex_record->agent_profile, "codex-team");
  // The last event in the fake rollout is task_started with nothing to end it, which reads as
  // busy. Claude's session file states "busy" outright.
  EXPECT_EQ(codex_record->agent_turn->state, TurnState::Busy);
  EXPECT_EQ(claude_record->agent, "Claude Code");
  EXPECT_EQ(claude_record->agent_config_dir, (run.home() / ".claude").string());
  EXPECT_EQ(claude_record->agent_turn->state, TurnState::Busy);
  // The manager remembers the Codex homes met during its passes, in canonical form. Claude's
  // folder is not among them.
  EXPECT_EQ(run.manager().codex_homes_copy(), std::vector<std::string>{fs::canonical(codex_home).string()});
}

}  // namespace
}  // namespace quenda::terminal
