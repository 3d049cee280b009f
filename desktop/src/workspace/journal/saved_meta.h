// The saved shape of a tagged terminal, <tag>.json: its folder, size and the agent session that
// ran in it, and the compact JSON form of both records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenda::journal {

// An agent session found running in a terminal.
struct AgentSession {
  std::string agent;       // display name: "Claude Code" or "Codex"
  std::string session_id;  // the agent's own session id
  std::optional<std::string> cwd;
  std::optional<std::string> config_dir;
  std::optional<std::string> profile_name;
  std::vector<std::string> args;  // the flags a resume repeats, with their values

  bool operator==(const AgentSession&) const = default;
};

inline constexpr std::uint32_t kSavedMetaVersion = 1;

struct SavedMeta {
  std::uint32_t version = kSavedMetaVersion;
  std::string tag;
  std::string cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t updated_at_ms = 0;  // set when written
  std::optional<AgentSession> agent;
};

// version 1 with updatedAtMs still unset.
SavedMeta saved_meta_of(std::string tag, std::string cwd, std::uint16_t cols, std::uint16_t rows,
                        std::optional<AgentSession> agent);

// Compact JSON, keys in declaration order, absent texts as null.
std::string agent_session_json(const AgentSession& agent);
std::string saved_meta_json(const SavedMeta& meta);

// [cwd, cols, rows, agent]: what a save compares, so a save that would change only the time
// stamp is not made.
std::string meta_signature(const SavedMeta& meta);

// The object form (keys in any order, unknown ones skipped) or the array form of seven values.
// None for anything else: a missing required key, a repeated key, a number out of range, a value
// of the wrong kind, text after the value. The version is not checked here.
std::optional<SavedMeta> read_saved_meta(std::string_view text);

}  // namespace quenda::journal
