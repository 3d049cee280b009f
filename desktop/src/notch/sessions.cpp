/*
 * Turns the sessions of the feed into what the page gets: a list per account and a summary of it.
 * feed_json joins the two, each built in its own pass over the same map, with the counts taken
 * afresh by profile_activity. Nothing here sorts; session_order is the comparison for whoever
 * does, and the lists are written in the order they arrive.
 */
#include "notch/sessions.h"

namespace quenda::notch {

namespace {

using Json = nlohmann::ordered_json;

// Spells out the ranks because the enum declares Busy before Waiting, so comparing its raw values
// would put busy sessions first.
int display_rank(SessionState state) {
  switch (state) {
    case SessionState::Waiting: return 0;
    case SessionState::Busy: return 1;
    case SessionState::Success: return 2;
    case SessionState::Idle: return 3;
  }
  return 3;
}

}  // namespace

std::string_view session_state_word(SessionState state) noexcept {
  switch (state) {
    case SessionState::Busy: return "busy";
    case SessionState::Waiting: return "waiting";
    case SessionState::Success: return "success";
    case SessionState::Idle: return "idle";
  }
  return "idle";
}

// Suits std::sort: sessions compare equal only when rank, time and id all match. Two busy ones
// since 900 and 100 come in that order, yet a waiting one since 50 goes before both.
bool session_order(const NotchSession& a, const NotchSession& b) {
  const int rank_a = display_rank(a.state), rank_b = display_rank(b.state);
  if (rank_a != rank_b) return rank_a < rank_b;
  if (a.since_ms != b.since_ms) return a.since_ms > b.since_ms;
  return a.id < b.id;
}

std::optional<SessionActivity> profile_activity(const std::vector<NotchSession>& sessions) {
  if (sessions.empty()) return std::nullopt;
  SessionActivity activity;
  bool success = false;
  for (const NotchSession& session : sessions) {
    ++activity.count;
    if (session.state == SessionState::Waiting) ++activity.waiting;
    if (session.state == SessionState::Busy) ++activity.busy;
    if (session.state == SessionState::Success) success = true;
  }
  // One waiting session outweighs any number of busy ones: two busy and one waiting give waiting,
  // with count 3, waiting 1 and busy 2.
  activity.state = activity.waiting > 0 ? SessionState::Waiting
                   : activity.busy > 0  ? SessionState::Busy
                   : success            ? SessionState::Success
                                        : SessionState::Idle;
  return activity;
}

Json session_json(const NotchSession& session) {
  Json out = {{"id", session.id},
              {"profileId", session.profile_id},
              {"name", session.name},
              {"detail", session.detail},
              {"state", session_state_word(session.state)}};
  if (session.waiting_for) out["waitingFor"] = *session.waiting_for;
  out["sinceMs"] = session.since_ms;
  if (session.pid) out["pid"] = *session.pid;
  if (session.cwd) out["cwd"] = *session.cwd;
  if (session.pty_tag) out["ptyTag"] = *session.pty_tag;
  return out;
}

Json sessions_json(const SessionMap& feed) {
  Json out = Json::object();
  for (const auto& [profile, sessions] : feed) {
    Json list = Json::array();
    for (const NotchSession& session : sessions) list.push_back(session_json(session));
    out[profile] = std::move(list);
  }
  return out;
}

Json activity_json(const SessionMap& feed) {
  Json out = Json::object();
  for (const auto& [profile, sessions] : feed) {
    const auto activity = profile_activity(sessions);
    // An empty list thus has an entry under byProfile but none under activity.
    if (!activity) continue;
    out[profile] = {{"state", session_state_word(activity->state)},
                    {"count", activity->count},
                    {"waiting", activity->waiting},
                    {"busy", activity->busy}};
  }
  return out;
}

Json feed_json(const SessionMap& feed) { return {{"byProfile", sessions_json(feed)}, {"activity", activity_json(feed)}}; }

}  // namespace quenda::notch
