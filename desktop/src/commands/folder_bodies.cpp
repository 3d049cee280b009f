// The folder picker's commands: subfolders inside the allowed roots, the project roots with their
// repositories, and the usual project folders under home.
#include <variant>

#include "commands/bodies.h"
#include "host/app.h"
#include "i18n/catalog.h"
#include "prefs/prefs.h"
#include "workspace/folders/folders.h"

namespace quenda::commands::body {

namespace {

// Reaches the page exactly as written; it does not go through i18n::tr as the refusal in list_dirs
// does.
constexpr const char* kNoHome = "nao foi possivel resolver a pasta pessoal";

}  // namespace

Result<TextError> list_dirs(const Caller& caller, PrefsState& prefs, std::optional<std::string> path) {
  const std::optional<std::filesystem::path>& home = caller.app->dirs().home;
  if (!home) return TextError{kNoHome};
  // The roots are taken from a fresh snapshot at each call, so a change to the preferences applies
  // from the next listing on.
  auto listing = folders::list_folder_entries(*home, prefs.snapshot().project_roots, path);
  // Refused is an outcome of its own, answered with one translated text that does not say which
  // path was refused. Testing it first keeps the std::get below from throwing.
  if (std::holds_alternative<folders::Refused>(listing)) return TextError{i18n::tr("native.error.mobileFileDenied")};
  return Answer(folders::to_json(std::get<folders::FolderListing>(listing)));
}

Result<TextError> list_repo_dirs(const Caller& caller, PrefsState& prefs) {
  const std::optional<std::filesystem::path>& home = caller.app->dirs().home;
  if (!home) return TextError{kNoHome};
  return Answer(folders::to_json(folders::list_project_repos(*home, prefs.snapshot().project_roots)));
}

Result<TextError> detect_project_roots(const Caller& caller) {
  const std::optional<std::filesystem::path>& home = caller.app->dirs().home;
  if (!home) return TextError{kNoHome};
  // Needs only the home folder: the project roots in the preferences play no part, unlike in the
  // two commands above.
  return Answer(folders::to_json(folders::detect_project_roots(*home)));
}

}  // namespace quenda::commands::body
