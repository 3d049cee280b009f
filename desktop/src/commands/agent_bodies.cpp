// The agent commands of the desktop page: profiles, launch, usage and the status-line hook.
#include "commands/bodies.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app.h"
#include "i18n/catalog.h"
#include "notch/accounts.h"
#include "workspace/ai/agent_profiles.h"
#include "workspace/ai/statusline_hook.h"
#include "workspace/ai/usage.h"

namespace quenda::commands::body {

namespace {

namespace fs = std::filesystem;

// Sent with a null payload after a profile is selected or created. It only says that something
// changed; the new list comes from asking agent_profiles again.
constexpr std::string_view kProfilesEvent = "agents://profiles";
constexpr std::string_view kNoHome = "nao foi possivel resolver a pasta pessoal";
constexpr std::string_view kNoData = "nao foi possivel resolver a pasta de dados";


// The strings are moved out of the list that codex_homes_copy returns, which is right only while
// that call hands over a list of its own and not a reference to the manager's.
std::vector<fs::path> codex_homes_of(TerminalManager& terminals) {
  std::vector<fs::path> folders;
  for (std::string& folder : terminals.codex_homes_copy()) folders.emplace_back(std::move(folder));
  return folders;
}

}  // namespace

// The one command here that goes on without a home folder: the temporary folder stands in for it,
// so an unresolved home does not by itself stop a launch.
Result<TextError> pty_launch_agent(const Caller& caller, TerminalManager& terminals, std::uint32_t id,
                                   std::string agent, std::string profile) {
  const host::AppDirs& dirs = caller.app->dirs();
  const fs::path home = dirs.home.value_or(dirs.temp);
  terminal::Outcome<terminal::Done> launched = ai::launch_agent(terminals, home, id, agent, profile, i18n::tr_pairs);
  if (!launched.ok()) return TextError{launched.error()};
  return Answer(nullptr);
}

// Joins three sources into one list: the accounts found under the home folder, the usage the cache
// reads and the active profiles held in the preferences.
Result<TextError> agent_profiles(const Caller& caller, PrefsState& prefs, UsageCache& cache,
                                 TerminalManager& terminals) {
  const host::AppDirs& dirs = caller.app->dirs();
  // Home is tested before data, so when neither folder is known the page gets the text about home.
  if (!dirs.home) return TextError{std::string(kNoHome)};
  if (!dirs.data) return TextError{std::string(kNoData)};
  const std::vector<ai::AgentUsage> usage = cache.read(*dirs.home, *dirs.data, codex_homes_of(terminals));
  // Copied by value, so the record the snapshot came in need not stay alive while the list is
  // built.
  const ActiveProfiles active = prefs.snapshot().agents.active_profile;
  Answer list = Answer::array();
  for (const ai::AgentProfileInfo& profile :
       ai::agent_profile_list(notch::discover_accounts(*dirs.home), usage, active)) {
    list.push_back(ai::agent_profile_json(profile));
  }
  return list;
}

Result<TextError> agent_profile_select(const Caller& caller, PrefsState& prefs, std::string agent,
                                       std::string id) {
  const std::optional<fs::path>& home = caller.app->dirs().home;
  if (!home) return TextError{std::string(kNoHome)};
  terminal::Outcome<terminal::Done> selected = ai::select_agent_profile(prefs, *home, agent, id, i18n::tr_pairs);
  if (!selected.ok()) return TextError{selected.error()};
  // Reached only after the selection succeeded. A refused one returns above, and listeners are not
  // told of a change that did not happen.
  caller.app->emit(kProfilesEvent, nullptr);
  return Answer(nullptr);
}

Result<TextError> agent_profile_create(const Caller& caller, std::string agent, std::string name) {
  const std::optional<fs::path>& home = caller.app->dirs().home;
  if (!home) return TextError{std::string(kNoHome)};
  terminal::Outcome<std::string> created = ai::create_agent_profile(*home, agent, name, i18n::tr_pairs);
  if (!created.ok()) return TextError{created.error()};
  caller.app->emit(kProfilesEvent, nullptr);
  // The page gets the string that the creation returned, not the name it sent.
  return Answer(created.value());
}

Result<TextError> ai_usage(const Caller& caller, UsageCache& cache, TerminalManager& terminals) {
  const host::AppDirs& dirs = caller.app->dirs();
  Answer list = Answer::array();
  // An unknown folder gives an empty array here, where agent_profiles answers the same condition
  // with an error.
  if (!dirs.home || !dirs.data) return list;
  for (const ai::AgentUsage& usage : cache.read(*dirs.home, *dirs.data, codex_homes_of(terminals))) {
    list.push_back(ai::agent_usage_json(usage));
  }
  return list;
}

// Needs only the home folder. A successful install answers with its own record as JSON and emits
// no event.
Result<TextError> ai_install_claude_hook(const Caller& caller) {
  const std::optional<fs::path>& home = caller.app->dirs().home;
  if (!home) return TextError{std::string(kNoHome)};
  terminal::Outcome<ai::HookInstall> installed = ai::install_claude_hook(*home);
  if (!installed.ok()) return TextError{installed.error()};
  return ai::hook_install_json(installed.value());
}

}  // namespace quenda::commands::body
