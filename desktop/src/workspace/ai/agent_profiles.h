// Agent profiles as the page works with them: listing the accounts with their usage, creating a
// profile folder, choosing the profile new terminals start with, and starting an agent with a
// profile at the prompt of a running terminal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ipc.h"
#include "notch/accounts.h"
#include "prefs/prefs.h"
#include "workspace/ai/usage.h"
#include "workspace/terminal/manager.h"

namespace quenda::ai {

// One entry of the profile list.
struct AgentProfileInfo {
  std::string id;
  std::string agent;  // "claude" or "codex"
  std::string label;
  std::optional<std::string> plan;
  bool is_default = false;   // the agent's default folder
  bool active = false;       // the profile new terminals of that agent start with
  bool needs_login = false;  // the folder holds no credentials yet
  std::vector<UsageWindow> windows;
};

// {id, agent, label, plan, isDefault, active, needsLogin, windows}.
host::Json agent_profile_json(const AgentProfileInfo& profile);

// One entry per account, in the accounts' order, with the windows of the first usage record of the
// same profile key.
std::vector<AgentProfileInfo> agent_profile_list(const std::vector<notch::AgentAccount>& accounts,
                                                 const std::vector<AgentUsage>& usage,
                                                 const ActiveProfiles& active);

// Creates the empty folder of a new profile, home/.<agent>-<name>, readable by its owner only, and
// answers the profile id.
terminal::Outcome<std::string> create_agent_profile(const std::filesystem::path& home,
                                                    std::string_view agent, std::string_view name,
                                                    const terminal::Translate& translate);

// Makes `id` the agent's active profile in the preferences; an empty id clears the choice.
terminal::Outcome<terminal::Done> select_agent_profile(PrefsState& prefs,
                                                       const std::filesystem::path& home,
                                                       std::string_view agent, std::string_view id,
                                                       const terminal::Translate& translate);

// Whether the shell of the session holds its terminal, so that typed text reaches the shell and
// not a program it runs. Decided without waiting; when it cannot be told, the shell is idle.
bool shell_is_idle(terminal::TerminalManager& terminals, const terminal::TerminalInfo& session);

// Types the agent's start line, with the profile's variables in the shell's syntax, at the prompt
// of session `id`. A profile folder that exists but is still empty is accepted: the agent logs in
// there itself.
terminal::Outcome<terminal::Done> launch_agent(terminal::TerminalManager& terminals,
                                               const std::filesystem::path& home, std::uint32_t id,
                                               std::string_view agent, std::string_view profile,
                                               const terminal::Translate& translate);

}  // namespace quenda::ai
