#include "exit.h"

#include <chrono>

#include "commands/states.h"
#include "lib/log.h"

namespace quenda {

namespace {

// How long the exit waits for the keep-awake thread to confirm that it let go of the inhibitors.
constexpr std::chrono::milliseconds kKeepAwakeStopWait{2000};

}  // namespace

void ExitSequence::handle(host::AppHandle& app, const host::RunEvent& event) {
  // A request a plug-in kept from happening is no exit yet: the sequence waits for the next one.
  if (event.kind == host::RunEvent::Kind::ExitRequested && event.prevented) return;
  if (started_.exchange(true)) return;
  run_exit_sequence(app);
}

void run_exit_sequence(host::AppHandle& app) {
  log_line("saida pedida: encerrando browsers e terminais");
  if (auto notch = app.state<NotchState>()) notch->run->stop();
  if (auto browsers = app.state<BrowserManager>()) browsers->stop_all_sessions();
  if (auto terminals = app.state<TerminalManager>()) terminals->shut_down();
  if (auto supervisor = app.state<TunnelSupervisor>()) supervisor->stop();
  if (auto keep_awake = app.state<KeepAwakeHandle>()) bridge::stop_keep_awake(*keep_awake, kKeepAwakeStopWait);
}

}  // namespace quenda
