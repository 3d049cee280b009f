// The two agent tools and their profiles: a profile is a configuration folder in the home folder
// that the tool is pointed at through an environment variable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::terminal {

enum class AgentKind { Claude, Codex };

// What belongs to one agent tool.
struct AgentTraits {
  std::string_view word;             // "claude", "codex": how the page names the agent
  std::string_view executable;       // the tool's command
  std::string_view config_variable;  // points the tool at a configuration folder
  std::string_view profile_variable; // names the profile to the tool
};

const AgentTraits& traits_of(AgentKind kind) noexcept;

// Exactly "claude" or "codex"; anything else (other case, blanks) is none.
std::optional<AgentKind> agent_kind_of(std::string_view word) noexcept;

// 1 to 32 bytes of a-z, 0-9 and "-", neither beginning nor ending with "-".
bool valid_profile_name(std::string_view name) noexcept;

// A profile id resolved: the default profile has no name.
struct ProfileName {
  std::optional<std::string> name;
};

// "claude" is the default profile, "claude-work" the profile named work; anything else is none.
std::optional<ProfileName> profile_name_of(AgentKind kind, std::string_view id);

// ~/.claude for the default profile, ~/.claude-work for the one named work; none for an invalid id.
std::optional<std::filesystem::path> profile_config_dir(const std::filesystem::path& home,
                                                        AgentKind kind, std::string_view id);

// Whether `folder` is a directory that already holds the agent's files.
bool profile_in_use(const std::filesystem::path& folder, AgentKind kind);

}  // namespace quenda::terminal
