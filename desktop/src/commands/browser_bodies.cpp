// The development browser's commands: start, stop, status and list of the sessions' browsers.
#include <variant>

#include "commands/bodies.h"
#include "workspace/browser/manager.h"

namespace quenda::commands::body {

// With no sessions the page receives an empty array, not null, so it can iterate over the answer
// without a check.
Result<TextError> browser_list(const Caller&, BrowserManager& browsers) {
  Answer sessions = Answer::array();
  for (const browser::BrowserSession& session : browsers.list_sessions()) sessions.push_back(browser::to_json(session));
  return sessions;
}

Result<TextError> browser_status(const Caller&, BrowserManager& browsers, std::string session_id) {
  // A session that is not live is an ordinary answer, null, and not an error; the page tells the
  // two apart by the value alone.
  if (auto session = browsers.find_live_session(session_id)) return Answer(browser::to_json(*session));
  return Answer(nullptr);
}

Result<TextError> browser_start(const Caller&, BrowserManager& browsers, std::string session_id, std::string cwd,
                                std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                                std::string origin, std::optional<std::string> start_url) {
  auto started = browsers.start_session({std::move(session_id), std::move(cwd), width, height, std::move(origin),
                                         std::move(start_url)});
  // start_session reports failure as the string alternative of its variant. Testing for it first
  // is what lets the std::get below run without throwing std::bad_variant_access.
  if (auto* failure = std::get_if<std::string>(&started)) return TextError{std::move(*failure)};
  return Answer(browser::to_json(std::get<browser::BrowserSession>(started)));
}

Result<TextError> browser_stop(const Caller&, BrowserManager& browsers, std::string session_id,
                               std::optional<bool> purge) {
  // An omitted purge counts as false, so purging has to be asked for explicitly.
  browsers.stop_session(session_id, purge.value_or(false));
  return Answer(nullptr);
}

}  // namespace quenda::commands::body
