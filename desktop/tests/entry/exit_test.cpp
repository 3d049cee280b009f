// The program's orderly exit over a headless application with the states the program has: real
// shells (one that ignores the signals asking it to end), the notch's two threads, the keep-awake
// thread and a tunnel supervisor over a stand-in tunnel program that ignores `shutdown`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/states.h"
#include "exit.h"
#include "i18n/catalog.h"
#include "lib/stderr_capture.h"
#include "notch/feed/feed.h"
#include "notch/refresh.h"
#include "support/headless_app.h"
#include "support/temp_home.h"
#include "support/waiting_channel.h"
#include "tunnel/tunnel_fixture.h"

namespace quenda {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tunnel::testing::eventually;
using tunnel::testing::process_running;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The "tunnel://state" words the page got, each with when it came.
class StateLog {
 public:
  void note(const host::Json& payload) {
    if (payload.value("event", "") != "tunnel.state") return;
    std::lock_guard lock(mutex_);
    states_.push_back({payload["data"]["state"], Clock::now()});
  }
  std::vector<std::pair<std::string, Clock::time_point>> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> states_;
};

// A headless application with the states the exit ends, and the threads of those states made
// joinable so the test sees them end.
class ExitingProgram {
 public:
  ExitingProgram() : app_(std::make_shared<testing::HeadlessApp>(host::AppDirs::resolve("br.com.halvert.quenda"))) {
    terminal::TerminalManager::Options options;
    options.home = home_.path();
    options.prefs = [] { return terminal::TerminalPrefs{"/bin/sh", {}, {}, {}, {}, {}}; };
    options.translate = [](std::string_view key, const terminal::MessageArgs&) { return i18n::tr(key); };
    terminals = std::make_shared<TerminalManager>(std::move(options));
    app_->states().manage(terminals);

    auto services = std::make_shared<notch::NotchServices>();
    services->read = [](notch::UsagePart&, const std::vector<notch::AgentAccount>&, const std::filesystem::path&,
                        const std::filesystem::path&) {};
    services->notify = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
    notch = std::make_shared<NotchState>(
        notch::make_notch_state(app_, home_.path(), home_.path() / "data", {}, std::move(services)));
    app_->states().manage(notch);
    notch->run->start();
    threads_.emplace_back([this, copy = *notch] {
      notch::notch_sessions_loop(copy);
      ++ended_;
    });
    threads_.emplace_back([this, copy = *notch] {
      notch::usage_poll_loop(copy);
      ++ended_;
    });

    auto ends = bridge::make_keep_awake_channel();
    keep_awake = std::make_shared<KeepAwakeHandle>(KeepAwakeHandle{ends.sender});
    app_->states().manage(keep_awake);
    threads_.emplace_back([this, receiver = std::make_shared<bridge::KeepAwakeReceiver>(std::move(ends.receiver))] {
      bridge::keep_awake_worker(std::move(*receiver), false);
      ++ended_;
    });
  }
  ~ExitingProgram() {
    // A test that failed before the exit still leaves nothing running.
    notch->run->stop();
    bridge::stop_keep_awake(*keep_awake, 20s);
    if (supervisor) supervisor->stop();
    terminals->shut_down();
    for (std::thread& thread : threads_) thread.join();
  }

  // A shell that ignores SIGTERM and SIGHUP; its process id.
  int stubborn_shell() {
    auto channel = std::make_shared<testing::WaitingChannel>();
    auto spawned = terminals->spawn("", 80, 24, "", terminal::ViewOwner{}, channel);
    EXPECT_TRUE(spawned.ok());
    if (!spawned.ok()) return -1;
    terminals->write_input(spawned.value().id, "trap '' TERM HUP; echo tr''apped\n", false);
    EXPECT_TRUE(channel->wait_for("trapped"));
    return *spawned.value().pid;
  }

  // A supervisor over the stand-in tunnel with `behaviour`, its program started; the program's id.
  // Its notices go to the keep-awake thread, its events to `page`.
  int running_tunnel(const std::string& behaviour) {
    supervisor = tunnel_.make(tunnel_.folder.stand_in(behaviour), [this](tunnel::SupervisorSetup& setup) {
      setup.keep_awake = keep_awake->sender;
      setup.emit = [this](std::string_view, const host::Json& payload) { page.note(payload); };
    });
    app_->states().manage(supervisor);
    EXPECT_TRUE(std::holds_alternative<host::Json>(supervisor->call("echo", host::Json::object())));
    return supervisor->child_pid().value_or(-1);
  }

  // The notch's two threads and the keep-awake thread have ended.
  bool threads_ended() const { return ended_.load() == 3; }
  host::AppHandle& app() { return *app_; }

  std::shared_ptr<TerminalManager> terminals;
  std::shared_ptr<NotchState> notch;
  std::shared_ptr<KeepAwakeHandle> keep_awake;
  std::shared_ptr<TunnelSupervisor> supervisor;
  StateLog page;

 private:
  testing::TempHome home_;
  tunnel::testing::Harness tunnel_;
  std::shared_ptr<testing::HeadlessApp> app_;
  std::atomic<int> ended_{0};
  std::vector<std::thread> threads_;
};

TEST(Exit, the_exit_request_runs_the_sequence_once_killing_what_would_not_end) {
  ExitingProgram program;
  const int shell = program.stubborn_shell();
  const int tunnel = program.running_tunnel("ignore_shutdown");
  ASSERT_GT(tunnel, 0);
  StderrCapture capture;
  ExitSequence exit;

  const auto started = Clock::now();
  exit.handle(program.app(), host::RunEvent{host::RunEvent::Kind::ExitRequested, 0});
  EXPECT_EQ(count(capture.text(), "saida pedida: encerrando browsers e terminais\n"), 1u) << capture.text();
  EXPECT_TRUE(eventually([&] { return !process_running(shell); }));
  EXPECT_EQ(program.terminals->session_count(), 0u);
  EXPECT_TRUE(eventually([&] { return program.threads_ended(); }));
  EXPECT_FALSE(process_running(tunnel));
  // The tunnel program had the 400 ms of the shells, 3 s for its answer and 5 s to end.
  const auto states = program.page.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().first, "stopped");
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](const auto& s) { return s.first == "stopped"; }), 1);
  EXPECT_GE(states.back().second - started, 8400ms);
  EXPECT_EQ(std::get<tunnel::RpcProblem>(program.supervisor->call("echo", host::Json::object())).code,
            "tunnel_stopping");

  // The exit event that follows finds the work done.
  exit.handle(program.app(), host::RunEvent{host::RunEvent::Kind::Exit, 0});
  const std::string log = capture.finish();
  EXPECT_EQ(count(log, "saida pedida: encerrando browsers e terminais\n"), 1u) << log;
  EXPECT_EQ(program.page.states().size(), states.size());
}

TEST(Exit, an_exit_request_a_plugin_prevented_ends_nothing_and_the_exit_that_follows_does) {
  ExitingProgram program;
  const int shell = program.stubborn_shell();
  StderrCapture capture;
  ExitSequence exit;

  host::RunEvent requested{host::RunEvent::Kind::ExitRequested, 0};
  requested.prevent_exit();
  exit.handle(program.app(), requested);
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(process_running(shell));
  EXPECT_EQ(program.terminals->session_count(), 1u);
  EXPECT_TRUE(program.notch->run->running());
  EXPECT_FALSE(program.threads_ended());

  // Without a supervisor the tunnel's step is skipped; everything else still ends.
  exit.handle(program.app(), host::RunEvent{host::RunEvent::Kind::Exit, 0});
  EXPECT_EQ(count(capture.finish(), "saida pedida: encerrando browsers e terminais\n"), 1u);
  EXPECT_TRUE(eventually([&] { return !process_running(shell); }));
  EXPECT_EQ(program.terminals->session_count(), 0u);
  EXPECT_TRUE(eventually([&] { return program.threads_ended(); }));
}

}  // namespace
}  // namespace quenda
