// The saved terminals as the page asks for them after a restart: what is saved of a tag, with
// the line that resumes its agent session in a new shell, its history, and their removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/ipc.h"
#include "workspace/terminal/manager.h"

namespace quenda::terminal {

struct AgentResume {
  std::string agent;
  std::string session_id;
  std::string command;  // without a trailing carriage return
};

struct SavedTerminal {
  std::string tag;
  std::string cwd;  // empty without metadata
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t updated_at_ms = 0;
  std::uint64_t history_bytes = 0;
  std::optional<AgentResume> resume;
};

// None when nothing is saved for the tag, or the tag is not one the journal accepts.
std::optional<SavedTerminal> saved_terminal(TerminalManager& terminals, const std::string& tag);
// {tag, cwd, cols, rows, updatedAtMs, historyBytes, resume}, in that order.
host::Json saved_terminal_json(const SavedTerminal& saved);

// The history from a line start, ending with the reset sequence; empty without one.
std::string saved_history(TerminalManager& terminals, const std::string& tag);
// Deletes the tag's files and refuses the tag until the program restarts.
void forget_saved_terminal(TerminalManager& terminals, const std::string& tag);
// Deletes the files of every tag neither in `keep` nor held by a live session.
void prune_saved_terminals(TerminalManager& terminals, const std::vector<std::string>& keep);

}  // namespace quenda::terminal
