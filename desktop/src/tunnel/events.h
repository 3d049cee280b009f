// The page's side of the tunnel's events: which page event a tunnel event goes out on, and the
// supervisor's own state words.
#pragma once

#include <functional>
#include <string_view>

#include "host/ipc.h"

namespace quenda::tunnel {

// Sends one event to every page of the application; a failure to emit is ignored.
using EventSink = std::function<void(std::string_view event, const host::Json& payload)>;

// "tunnel://pair" for names beginning "pair.", "tunnel://devices" for "devices." and "session.",
// "tunnel://state" for every other name; bytes compared exactly.
std::string_view tunnel_event_channel(std::string_view name);

// {"event":"tunnel.state","data":{"state":<word>}} on "tunnel://state". The words: "starting",
// "running", "restarting", "failed", "stopped".
void emit_tunnel_state(const EventSink& emit, std::string_view word);

}  // namespace quenda::tunnel
