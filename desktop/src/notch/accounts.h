// Agent accounts: the configuration folders of Claude Code and Codex and the profile keys that
// name them in usage records, terminal metrics and the status-line script.
#pragma once

#include <filesystem>
#include <string>

namespace quenda::notch {

// The profile key of a configuration folder: its last component without leading dots,
// lower-cased, keeping only ASCII letters, digits, "-", "." and "_"; "perfil" when nothing is
// left. "~/.claude-Work" gives "claude-work".
std::string profile_slug(const std::filesystem::path& config_dir);

}  // namespace quenda::notch
