/*
 * Ties each agent to its word and its marker entries, and reads the word back.
 */
#include "notch/agent.h"

namespace quenda::notch {

namespace {

constexpr std::array<std::string_view, 6> kClaudeMarkers{
    "sessions", "projects", "settings.json", "history.jsonl", ".claude.json", "sqlite/codex-dev.db"};
constexpr std::array<std::string_view, 6> kCodexMarkers{
    "auth.json", "config.toml", "sessions", "history.jsonl", "state_5.sqlite", "sqlite/codex-dev.db"};

}  // namespace

std::string_view agent_word(Agent agent) noexcept { return agent == Agent::Claude ? "claude" : "codex"; }

// Comparing with agent_word keeps the two directions in step when a word changes.
std::optional<Agent> agent_of(std::string_view word) noexcept {
  if (word == agent_word(Agent::Claude)) return Agent::Claude;
  if (word == agent_word(Agent::Codex)) return Agent::Codex;
  return std::nullopt;
}

// The reference is to a constant that lives as long as the program, so callers may hold on to it.
const std::array<std::string_view, 6>& agent_markers(Agent agent) noexcept {
  return agent == Agent::Claude ? kClaudeMarkers : kCodexMarkers;
}

}  // namespace quenda::notch
