/*
 * Reads the number of open sessions from the terminal manager in the application's state.
 */
#include "lib/terminal_sessions.h"

#include "commands/states.h"

namespace quenda {

std::optional<std::size_t> open_terminal_sessions(host::AppHandle& app) {
  auto terminals = app.state<TerminalManager>();
  if (!terminals) return std::nullopt;
  return terminals->session_count();
}

}  // namespace quenda
