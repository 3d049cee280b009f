// Agent accounts: the configuration folders of Claude Code and Codex and the profile keys that
// name them in usage records, terminal metrics and the status-line script.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "notch/agent.h"

namespace quenda::notch {

// One configuration folder directly in the home folder that holds an agent's files.
struct AgentAccount {
  std::string id;                          // profile_slug of the folder
  std::string config_dir;                  // the folder's path as text
  std::string label;                       // what the user sees
  std::optional<std::string> slug;         // the profile name as written; none for the default
  std::optional<std::string> account;      // the signed-in e-mail address
  std::optional<std::string> account_key;  // tells two folders holding the same login apart
  std::optional<std::string> plan;         // the ChatGPT plan of a Codex login
  Agent provider = Agent::Claude;
  bool duplicate = false;  // a default folder holding the same login as one of its named profiles

  bool operator==(const AgentAccount&) const = default;
};

// The profile key of a configuration folder: its last component without leading dots,
// lower-cased, keeping only ASCII letters, digits, "-", "." and "_"; "perfil" when nothing is
// left. "~/.claude-Work" gives "claude-work".
std::string profile_slug(const std::filesystem::path& config_dir);

// The accounts of one provider in `home`: the default folder first, then the named folders in
// byte order of their profile names. A named Claude folder counts only once it holds its
// credentials file, since the tool writes its other files there before the login.
std::vector<AgentAccount> discover_provider_accounts(const std::filesystem::path& home,
                                                     Agent provider);

// The Claude accounts, then the Codex accounts, each default folder marked `duplicate` when a
// named folder of the same provider holds the same login. Never fails: what cannot be read is
// left out.
std::vector<AgentAccount> discover_accounts(const std::filesystem::path& home);

// Whether the provider's credentials file in `folder` is a regular file (links followed):
// ".credentials.json" for Claude Code, "auth.json" for Codex.
bool has_credentials_file(const std::filesystem::path& folder, Agent provider);

// The payload of a JSON Web Token, decoded without checking its signature; none when the token
// has no payload segment, the segment is not base64url or its bytes are not JSON.
std::optional<nlohmann::json> decode_jwt_payload(std::string_view token);

// The ChatGPT plan ("plus", "pro", ...) in the claims of a Codex id token; none when absent.
std::optional<std::string> chatgpt_plan_claim(const nlohmann::json& claims);

}  // namespace quenda::notch
