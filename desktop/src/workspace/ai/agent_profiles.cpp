/*
 * Joins accounts, usage records and the chosen profiles into list entries, and runs three profile
 * actions against the file system, the preferences and a live terminal. Nothing is kept here
 * between calls. The actions check the agent word first, then the profile, and change something
 * only after those checks pass. Refusals come back as translated texts, while errors from the
 * system and the preferences are passed on in their own words.
 */
#include "workspace/ai/agent_profiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "lib/display_path.h"
#include "workspace/terminal/profiles.h"
#include "workspace/terminal/resume.h"
#include "workspace/terminal/shell.h"

namespace quenda::ai {

namespace {

namespace fs = std::filesystem;
using notch::Agent;
using terminal::Done;
using terminal::Failure;

// A bare Failure converts to the Outcome of whichever function returns it, so one helper serves
// both the string and the Done results.
Failure failure(const terminal::Translate& translate, std::string_view key) { return Failure{translate(key, {})}; }

}  // namespace

host::Json agent_profile_json(const AgentProfileInfo& profile) {
  host::Json record = host::Json::object();
  record["id"] = profile.id;
  record["agent"] = profile.agent;
  record["label"] = profile.label;
  // An unknown plan is written as null, so the key is present in either case.
  record["plan"] = profile.plan ? host::Json(*profile.plan) : host::Json(nullptr);
  record["isDefault"] = profile.is_default;
  record["active"] = profile.active;
  record["needsLogin"] = profile.needs_login;
  record["windows"] = usage_windows_json(profile.windows);
  return record;
}

std::vector<AgentProfileInfo> agent_profile_list(const std::vector<notch::AgentAccount>& accounts,
                                                 const std::vector<AgentUsage>& usage,
                                                 const ActiveProfiles& active) {
  std::vector<AgentProfileInfo> profiles;
  for (const notch::AgentAccount& account : accounts) {
    AgentProfileInfo profile;
    profile.id = account.id;
    profile.agent = notch::agent_word(account.provider);
    profile.label = account.label;
    profile.plan = account.plan;
    profile.is_default = !account.slug;
    // An account that is not Claude's is compared with the Codex choice.
    const std::string& chosen = account.provider == Agent::Claude ? active.claude : active.codex;
    profile.active = account.id == chosen;
    profile.needs_login = !notch::has_credentials_file(account.config_dir, account.provider);
    for (const AgentUsage& record : usage) {
      // An account with no matching record keeps its empty list, which the page receives as [] and
      // not as null.
      if (record.profile == account.id) {
        profile.windows = record.windows;
        break;
      }
    }
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

terminal::Outcome<std::string> create_agent_profile(const fs::path& home, std::string_view agent,
                                                    std::string_view name,
                                                    const terminal::Translate& translate) {
  if (!notch::agent_of(agent)) return failure(translate, "native.error.agentUnknown");
  if (!terminal::valid_profile_name(name)) return failure(translate, "native.error.profileNameInvalid");
  // The name has been checked before it becomes part of a path. For agent "claude" and name "work"
  // the id is "claude-work" and the folder home/.claude-work, the pattern the status-line
  // installer also scans for.
  const std::string id = std::string(agent) + "-" + std::string(name);
  const fs::path folder = home / ("." + id);
  // Made owner-only from the start, and refused by the creation itself when anything (even a
  // dangling link) holds the name, so two creations cannot both succeed.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Other errors, such as ENOENT for a missing home, are told with the system's text below.
    if (errno == EEXIST) return failure(translate, "native.error.profileExists");
    return Failure{std::strerror(errno)};
  }
  ::chmod(folder.c_str(), 0700);  // gives back owner bits a strict umask took away
  return id;
}

terminal::Outcome<Done> select_agent_profile(PrefsState& prefs, const fs::path& home, std::string_view agent,
                                             std::string_view id, const terminal::Translate& translate) {
  const std::optional<Agent> kind = notch::agent_of(agent);
  if (!kind) return failure(translate, "native.error.agentUnknown");
  // An empty id skips the folder check, so the choice can be cleared even after its folder has
  // gone.
  if (!id.empty()) {
    const std::optional<fs::path> folder = terminal::profile_config_dir(home, *kind, id);
    // Asks more than launch_agent does: the folder has to pass profile_in_use, whereas launching
    // needs just an existing directory.
    if (!folder || !terminal::profile_in_use(*folder, *kind)) return failure(translate, "native.error.profileUnknown");
  }
  // The id is assigned inside the callback, so it lands in the preferences as update hands them
  // over, not in an older copy. A string in the answer is the error text.
  std::variant<Preferences, std::string> saved = prefs.update([&](Preferences& next) {
    (*kind == Agent::Claude ? next.agents.active_profile.claude : next.agents.active_profile.codex) = id;
  });
  if (const std::string* save_failure = std::get_if<std::string>(&saved)) return Failure{*save_failure};
  return Done{};
}

bool shell_is_idle(terminal::TerminalManager& terminals, const terminal::TerminalInfo& session) {
  if (!session.pid || *session.pid <= 0) return true;
  const auto shell = static_cast<terminal::Pid>(*session.pid);
  const std::optional<terminal::Pid> foreground = terminals.inspector().process_foreground_group(shell);
  // An interactive shell leads its own process group, so its pid is also its group id. With shell
  // 500, foreground group 500 means the prompt is waiting, while 612 means a job holds the
  // terminal.
  return !foreground || *foreground == shell;
}

terminal::Outcome<Done> launch_agent(terminal::TerminalManager& terminals, const fs::path& home, std::uint32_t id,
                                     std::string_view agent, std::string_view profile,
                                     const terminal::Translate& translate) {
  const std::optional<Agent> kind = notch::agent_of(agent);
  if (!kind) return failure(translate, "native.error.agentUnknown");
  const std::optional<terminal::ProfileName> name = terminal::profile_name_of(*kind, profile);
  if (!name) return failure(translate, "native.error.profileUnknown");
  const std::optional<fs::path> folder = terminal::profile_config_dir(home, *kind, profile);
  std::error_code error;
  if (!folder || !fs::is_directory(*folder, error)) return failure(translate, "native.error.profileUnknown");

  terminal::Outcome<terminal::TerminalManager::Found> found = terminals.find(id);
  if (!found.ok()) return failure(translate, "native.error.sessionEnded");
  // This refers into `found`, which has to stay alive until the line is sent.
  const terminal::TerminalInfo& session = found.value().info;
  if (!shell_is_idle(terminals, session)) return failure(translate, "native.error.shellBusy");
  const terminal::ShellFlavor flavor = session.shell_flavor;

  const terminal::AgentTraits& traits = terminal::traits_of(*kind);
  std::string line;
  // An id that resolves without a name gets no variables, and the typed line is just the
  // executable.
  if (name->name) {
    const std::string folder_text = display_path(*folder);
    // The folder is typed at a live prompt, so its text is checked first. It must also be
    // absolute, since a relative path would depend on the shell's current folder.
    if (!terminal::valid_agent_text(folder_text) || !folder_text.starts_with('/')) {
      return failure(translate, "native.error.profileUnknown");
    }
    line += terminal::set_variable_form(traits.config_variable, folder_text, flavor) + " ";
    line += terminal::set_variable_form(traits.profile_variable, *name->name, flavor) + " ";
  }
  // The carriage return is what the Enter key sends, so the shell runs the line at once.
  line += std::string(traits.executable) + "\r";
  return terminals.send_input(id, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

}  // namespace quenda::ai
