/*
 * Sorts tunnel events onto page channels by name prefix, and wraps the supervisor's state words in
 * the same kind of event.
 */
#include "tunnel/events.h"

#include <string>

namespace quenda::tunnel {

std::string_view tunnel_event_channel(std::string_view name) {
  if (name.starts_with("pair.")) return "tunnel://pair";
  if (name.starts_with("devices.") || name.starts_with("session.")) return "tunnel://devices";
  return "tunnel://state";
}

void emit_tunnel_state(const EventSink& emit, std::string_view word) {
  // Calling an empty std::function would throw, so without a sink the word is dropped.
  if (!emit) return;
  host::Json payload = host::Json::object();
  payload["event"] = "tunnel.state";
  payload["data"] = host::Json{{"state", std::string(word)}};
  emit(tunnel_event_channel("tunnel.state"), payload);
}

}  // namespace quenda::tunnel
