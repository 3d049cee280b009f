/*
 * Maps agents and profile ids to the names and folders their tools use. Ids are parsed only in
 * profile_name_of, and profile_config_dir builds on its answer, so an id rejected there yields no
 * path. The allowed characters include neither "/" nor ".", so a name always stays a single folder
 * component.
 */
#include "workspace/terminal/profiles.h"

#include <system_error>

namespace quenda::terminal {

namespace {

constexpr AgentTraits claude{"claude", "CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE"};
constexpr AgentTraits codex{"codex", "CODEX_HOME", "CODEX_PROFILE"};

bool entry_exists(const std::filesystem::path& path) {
  // The link itself is examined, not its target, so a dangling link still counts as an entry. A
  // failed query reported as `none` counts as absent.
  std::error_code error;
  std::filesystem::file_type type = std::filesystem::symlink_status(path, error).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

}  // namespace

const AgentTraits& traits_of(Agent agent) noexcept { return agent == Agent::Claude ? claude : codex; }

bool valid_profile_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 32 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<ProfileName> profile_name_of(Agent agent, std::string_view id) {
  std::string_view word = notch::agent_word(agent);
  if (id == word) return ProfileName{};
  // The size test comes first so that the index is in range. For "claude-work" the word has 6
  // characters, position 6 is "-" and the name starts at 7; "claude-" gets this far but leaves an
  // empty name, which is refused.
  if (id.size() > word.size() && id.starts_with(word) && id[word.size()] == '-') {
    std::string_view name = id.substr(word.size() + 1);
    if (valid_profile_name(name)) return ProfileName{std::string(name)};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> profile_config_dir(const std::filesystem::path& home,
                                                        Agent agent, std::string_view id) {
  std::optional<ProfileName> profile = profile_name_of(agent, id);
  if (!profile) return std::nullopt;
  std::string folder = "." + std::string(notch::agent_word(agent));
  if (profile->name) folder += "-" + *profile->name;
  return home / folder;
}

bool profile_in_use(const std::filesystem::path& folder, Agent agent) {
  std::error_code error;
  // With the error code overload a folder that is missing or cannot be examined answers false
  // instead of throwing.
  if (!std::filesystem::is_directory(folder, error)) return false;
  for (std::string_view marker : notch::agent_markers(agent)) {
    if (entry_exists(folder / marker)) return true;
  }
  return false;
}

}  // namespace quenda::terminal
