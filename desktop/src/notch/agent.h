// The two agent tools the program knows, under one name in every layer that deals with them: the
// usage overlay's accounts, the terminals' agent profiles and the agent launcher.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quenda::notch {

enum class Agent { Claude, Codex };

// "claude" or "codex": how the page, the configuration folders and the usage records name it.
std::string_view agent_word(Agent agent) noexcept;

// Exactly "claude" or "codex"; anything else (other case, blanks) is none.
std::optional<Agent> agent_of(std::string_view word) noexcept;

// Entries the tool writes into a configuration folder it uses, in the order they are tried; the
// last one is left by a development build of either tool.
const std::array<std::string_view, 6>& agent_markers(Agent agent) noexcept;

}  // namespace quenda::notch
