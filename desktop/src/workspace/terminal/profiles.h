// The two agent tools and their profiles: a profile is a configuration folder in the home folder
// that the tool is pointed at through an environment variable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "notch/agent.h"

namespace quenda::terminal {

using notch::Agent;

// What a terminal needs of one agent tool.
struct AgentTraits {
  std::string_view executable;       // the tool's command
  std::string_view config_variable;  // points the tool at a configuration folder
  std::string_view profile_variable; // names the profile to the tool
};

const AgentTraits& traits_of(Agent agent) noexcept;

// 1 to 32 bytes of a-z, 0-9 and "-", neither beginning nor ending with "-".
bool valid_profile_name(std::string_view name) noexcept;

// A profile id resolved: the default profile has no name.
struct ProfileName {
  std::optional<std::string> name;
};

// "claude" is the default profile, "claude-work" the profile named work; anything else is none.
std::optional<ProfileName> profile_name_of(Agent agent, std::string_view id);

// ~/.claude for the default profile, ~/.claude-work for the one named work; none for an invalid id.
std::optional<std::filesystem::path> profile_config_dir(const std::filesystem::path& home,
                                                        Agent agent, std::string_view id);

// Whether `folder` is a directory that already holds the agent's files.
bool profile_in_use(const std::filesystem::path& folder, Agent agent);

}  // namespace quenda::terminal
