#include "workspace/terminal/profiles.h"

#include <array>
#include <system_error>

namespace quenda::terminal {

namespace {

constexpr AgentTraits claude{"claude", "claude", "CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE"};
constexpr AgentTraits codex{"codex", "codex", "CODEX_HOME", "CODEX_PROFILE"};

constexpr std::array<std::string_view, 5> claude_markers{"sessions", "projects", "settings.json",
                                                         "history.jsonl", ".claude.json"};
constexpr std::array<std::string_view, 5> codex_markers{"auth.json", "config.toml", "sessions",
                                                        "history.jsonl", "state_5.sqlite"};
// Left by a development build of either tool.
constexpr std::string_view shared_marker = "sqlite/codex-dev.db";

bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::file_type type = std::filesystem::symlink_status(path, error).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

}  // namespace

const AgentTraits& traits_of(AgentKind kind) noexcept {
  return kind == AgentKind::Claude ? claude : codex;
}

std::optional<AgentKind> agent_kind_of(std::string_view word) noexcept {
  if (word == claude.word) return AgentKind::Claude;
  if (word == codex.word) return AgentKind::Codex;
  return std::nullopt;
}

bool valid_profile_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 32 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<ProfileName> profile_name_of(AgentKind kind, std::string_view id) {
  std::string_view word = traits_of(kind).word;
  if (id == word) return ProfileName{};
  if (id.size() > word.size() && id.starts_with(word) && id[word.size()] == '-') {
    std::string_view name = id.substr(word.size() + 1);
    if (valid_profile_name(name)) return ProfileName{std::string(name)};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> profile_config_dir(const std::filesystem::path& home,
                                                        AgentKind kind, std::string_view id) {
  std::optional<ProfileName> profile = profile_name_of(kind, id);
  if (!profile) return std::nullopt;
  std::string folder = "." + std::string(traits_of(kind).word);
  if (profile->name) folder += "-" + *profile->name;
  return home / folder;
}

bool profile_in_use(const std::filesystem::path& folder, AgentKind kind) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return false;
  const auto& markers = kind == AgentKind::Claude ? claude_markers : codex_markers;
  for (std::string_view marker : markers) {
    if (entry_exists(folder / marker)) return true;
  }
  return entry_exists(folder / shared_marker);
}

}  // namespace quenda::terminal
