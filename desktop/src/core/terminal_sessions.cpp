/*
 * Looks the session count up through the application's managed state.
 */
#include "core/terminal_sessions.h"

#include "workspace/terminal/manager.h"

namespace quenda {

std::optional<std::size_t> open_terminal_sessions(host::AppHandle& app) {
  auto terminals = app.state<terminal::TerminalManager>();
  // Empty rather than 0, since zero means a manager without sessions.
  if (!terminals) return std::nullopt;
  return terminals->session_count();
}

}  // namespace quenda
