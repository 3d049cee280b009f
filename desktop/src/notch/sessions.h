// The agent sessions the usage bar lists under each account: one record per session, the counters
// of an account, their display order and the JSON form the page gets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenda::notch {

enum class SessionState { Busy, Waiting, Success, Idle };

// "busy", "waiting", "success", "idle".
std::string_view session_state_word(SessionState state) noexcept;

struct NotchSession {
  std::string id;          // account id, ".", then the process id or the rollout file name
  std::string profile_id;  // the account the session belongs to
  std::string name;
  std::string detail;  // "terminal", "vscode", "desktop", "agent" or "rollout"
  std::optional<std::string> waiting_for;
  std::optional<std::string> cwd;
  std::optional<std::string> pty_tag;  // the tag of this program's terminal it runs in
  std::optional<std::uint32_t> pid;
  std::uint64_t since_ms = 0;  // when the current state began, Unix ms
  SessionState state = SessionState::Idle;

  bool operator==(const NotchSession&) const = default;
};

// The sessions of each account that has any, by account id.
using SessionMap = std::map<std::string, std::vector<NotchSession>>;

struct SessionActivity {
  SessionState state = SessionState::Idle;
  std::uint64_t count = 0;
  std::uint64_t waiting = 0;
  std::uint64_t busy = 0;
};

// A terminal of this program whose shell runs.
struct LiveTerminal {
  std::string tag;
  std::uint32_t pid = 0;

  bool operator==(const LiveTerminal&) const = default;
};

// Display order: waiting, busy, success, idle; then the newest state first; then by id.
bool session_order(const NotchSession& a, const NotchSession& b);

// The counters of one account's sessions; none for an empty list.
std::optional<SessionActivity> profile_activity(const std::vector<NotchSession>& sessions);

// The page's forms: a session without its absent members; {byProfile, activity} of a whole feed
// (or only its activity object).
nlohmann::ordered_json session_json(const NotchSession& session);
nlohmann::ordered_json sessions_json(const SessionMap& feed);
nlohmann::ordered_json activity_json(const SessionMap& feed);
nlohmann::ordered_json feed_json(const SessionMap& feed);

}  // namespace quenda::notch
