#include "tunnel/supervisor.h"

namespace quenda::tunnel {

void TunnelSupervisor::stop() {
  if (stopping_.exchange(true)) return;
  std::lock_guard lock(command_mutex_);
  // No tunnel program runs in this build, so there is no shutdown request to send or child to reap.
  bridge::send_keep_awake_notice(setup_.keep_awake, bridge::keep_awake::ForgetAll{});
  if (setup_.emit) setup_.emit("tunnel://state", {{"event", "tunnel.state"}, {"data", {{"state", "stopped"}}}});
}

}  // namespace quenda::tunnel
