// The user's project folders as the folder picker sees them: subfolders of one folder inside the
// allowed roots, the configured project roots with their repositories, and the usual project
// folder names under home. Nothing here reads file contents or writes anything; every function
// may run on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenda::folders {

// One listing holds at most this many subfolders; a requested path longer than this is refused.
inline constexpr std::size_t kMaxEntries = 200;
inline constexpr std::size_t kMaxPathBytes = 4096;

struct FolderEntry {
  std::string name;
  std::string path;
};

// `path` is empty when the allowed roots themselves are listed.
struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<FolderEntry> entries;
  bool truncated = false;
};

struct ProjectRoot {
  std::string label;
  std::string path;
  bool exists = false;
};

struct RepoEntry {
  std::string name;
  std::string path;
  std::string root;  // the label of the root it was found in
};

struct RepoListing {
  std::vector<ProjectRoot> roots;
  std::vector<RepoEntry> repos;
};

// A request the picker may not see. Every refusal is the same, so a caller learns nothing about
// which check failed (whether the path exists, is a link, lies outside the roots...).
struct Refused {};

// The configured project roots as usable absolute paths: trimmed of Unicode white space, "~" and
// "~/" expanded against `home`, only absolute results without "." or ".." kept, each path once, in
// the configured order. The folder picker and the phones' file access both hold paths to these.
std::vector<std::filesystem::path> expand_home_paths(const std::filesystem::path& home,
                                                     const std::vector<std::string>& configured);

// Folder names that are never offered: dot folders and names that suggest secrets or system
// clutter.
bool is_hidden_folder_name(std::string_view name);

// The subfolders of `path`, or the allowed roots when `path` is absent or empty. The allowed roots
// are home, the expanded project roots and "/media" and "/mnt" when they are folders.
std::variant<FolderListing, Refused> list_folder_entries(const std::filesystem::path& home,
                                                         const std::vector<std::string>& project_roots,
                                                         const std::optional<std::string>& path);

// Each expanded project root, existing or not, with its top-level subfolders (links to folders
// included, dot folders left out) as candidate repositories.
RepoListing list_project_repos(const std::filesystem::path& home, const std::vector<std::string>& project_roots);

// The six usual project folder names under home and whether each is a folder.
std::vector<ProjectRoot> detect_project_roots(const std::filesystem::path& home);

nlohmann::ordered_json to_json(const FolderListing& listing);
nlohmann::ordered_json to_json(const RepoListing& listing);
nlohmann::ordered_json to_json(const std::vector<ProjectRoot>& roots);

}  // namespace quenda::folders
