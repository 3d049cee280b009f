/*
 * Answers the folder picker's questions: which folders may be browsed, what lies in one of them,
 * and which project roots and candidate repositories exist. Configured texts go through
 * expand_home_paths first, and a listing joins the result with home and the mount folders to form
 * the allowed roots. A requested path must then pass admitted_folder, which hands back the
 * canonical folder that is read, sorted and given a parent. Paths are compared as sequences of
 * names, not as strings. No state is kept between calls, so each one sees the disk as it is at
 * that moment.
 */
#include "workspace/folders/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "lib/display_path.h"
#include "lib/lower_case.h"
#include "lib/utf8.h"
#include "lib/white_space.h"

namespace quenda::folders {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 2> kMountRoots{"/media", "/mnt"};
constexpr std::array<const char*, 6> kProjectRootCandidates{"Projects", "Developer", "src",
                                                            "dev",      "code",      "Github Projects"};

// The path's named components: the root "/" and every name, without the empty and "." ones a
// trailing slash or a "./" leave.
std::vector<std::string> components(const fs::path& path) {
  // "/srv/code/" gives "/", "srv", "code". The leading "/" stays as a component, so a relative
  // path never equals an absolute one.
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Whole names are compared, so "/home/ab" is not below "/home/a", as a plain string prefix test
// would claim. The size test comes first because std::equal reads as many names from `inner` as
// `outer` has.
bool equal_or_below(const fs::path& path, const fs::path& root) {
  const std::vector<std::string> inner = components(path);
  const std::vector<std::string> outer = components(root);
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// stat follows links, so a link to a folder counts as a folder here. A path that cannot be
// examined counts as none.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The last name of the path for display, or the whole path when it has none (as "/").
std::string label_of(const fs::path& path) {
  const std::vector<std::string> parts = components(path);
  // "/srv/code/" is labelled "code" despite its trailing slash, since components has dropped the
  // empty last part.
  if (parts.empty() || parts.back() == "/") return display_path(path);
  return lossy_utf8(parts.back());
}

// Names sort by their Unicode lower-case form, byte by byte; equal keys keep their reading order.
template <typename Entry>
void sort_by_folded_name(std::vector<Entry>& entries) {
  // Each key is computed once and travels with its entry, so the comparisons do not fold the names
  // again.
  std::vector<std::pair<std::string, Entry>> keyed;
  keyed.reserve(entries.size());
  for (Entry& entry : entries) keyed.emplace_back(lower_case(entry.name), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

// Home comes first, then the configured roots, then the mounts. The configured ones are already
// distinct among themselves, but "~" repeats home and "/mnt" may be configured too, so each
// candidate is checked against what is already there.
std::vector<fs::path> browse_roots(const fs::path& home, const std::vector<std::string>& project_roots) {
  std::vector<fs::path> roots{home};
  auto add = [&roots](const fs::path& candidate) {
    for (const fs::path& known : roots) {
      if (same_path(known, candidate)) return;
    }
    roots.push_back(candidate);
  };
  for (const fs::path& root : expand_home_paths(home, project_roots)) add(root);
  for (const char* mount : kMountRoots) {
    if (is_folder(mount)) add(mount);
  }
  return roots;
}

// Roots that are not folders at present are left out, and the others keep the order of
// browse_roots rather than being sorted. The listing's path stays empty and its parent absent.
FolderListing list_roots(const std::vector<fs::path>& roots) {
  FolderListing listing;
  for (const fs::path& root : roots) {
    if (is_folder(root)) listing.entries.push_back({label_of(root), display_path(root)});
  }
  return listing;
}

// The canonical path of `path`, when it can be resolved.
std::optional<fs::path> canonical_path(const std::string& path) {
  // With a null second argument realpath allocates the result itself, so it has to be released
  // with free. It fails when any part of the path is missing.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// What canonical folders are held against: the roots as written and, for those at or below home,
// the same place under home's canonical path, so a home reached through a link (/home to
// /var/home) still admits its own folders. A root that is itself a link elsewhere gains nothing:
// only home's own resolution is applied.
std::vector<fs::path> matching_roots(const std::vector<fs::path>& roots, const fs::path& home) {
  std::vector<fs::path> matching = roots;
  const std::optional<fs::path> resolved_home = canonical_path(home.string());
  if (!resolved_home || same_path(*resolved_home, home)) return matching;
  // With home "/home/u" resolving to "/var/home/u", the depth is 3 ("/", "home", "u"). The root
  // "/home/u/src" has "src" at index 3, so the loop below appends just that and yields
  // "/var/home/u/src". Home itself has nothing left to append and yields the resolved home.
  const std::size_t home_depth = components(home).size();
  for (const fs::path& root : roots) {
    if (!equal_or_below(root, home)) continue;
    fs::path moved = *resolved_home;
    const std::vector<std::string> parts = components(root);
    for (std::size_t i = home_depth; i < parts.size(); ++i) moved /= parts[i];
    matching.push_back(std::move(moved));
  }
  return matching;
}

// The checks a requested folder must pass; the canonical folder when it does.
std::optional<fs::path> admitted_folder(const std::string& requested, const std::vector<fs::path>& roots) {
  // An embedded zero byte would end the path early in the C calls below, so the path checked would
  // differ from the one requested.
  if (requested.size() > kMaxPathBytes || requested.find('\0') != std::string::npos) return std::nullopt;
  if (!requested.starts_with('/')) return std::nullopt;
  for (const fs::path& part : fs::path(requested)) {
    // ".." is refused by its spelling, before the disk is consulted, even where the result would
    // lie within a root.
    if (part == "..") return std::nullopt;
  }
  const std::optional<fs::path> resolved = canonical_path(requested);
  if (!resolved) return std::nullopt;
  const fs::path& canonical = *resolved;
  if (!is_folder(canonical)) return std::nullopt;
  // The canonical path is tested, so a link in the middle of the request counts by where it leads:
  // if "/home/u/l" points to "/etc", "/home/u/l/x" is judged as "/etc/x".
  if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& root) { return equal_or_below(canonical, root); })) {
    return std::nullopt;
  }
  // The request must not itself be a link, whatever it points to. A trailing slash would make
  // lstat follow the link, so it is looked at without one.
  std::string itself = requested;
  while (itself.size() > 1 && itself.back() == '/') itself.pop_back();
  struct stat info {};
  if (::lstat(itself.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return std::nullopt;
  return canonical;
}

// The visible subfolders in reading order, the first kMaxEntries of them. Links are never
// listed: an entry's own type decides.
void read_subfolders(const fs::path& folder, FolderListing& listing) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  // A folder that cannot be opened gives an empty listing, not a refusal.
  if (!dir) return;
  // The descriptor belongs to the DIR and is closed along with it, so it must not be closed
  // separately.
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    bool folder_entry = entry->d_type == DT_DIR;
    // Some file systems do not report the type in the entry. It is then looked up without
    // following links, so that a link to a folder is left out here as well.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      folder_entry = ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (!folder_entry) continue;
    std::string name = lossy_utf8(raw);
    if (is_hidden_folder_name(name)) continue;
    // Checked only once a further visible folder has turned up: exactly 200 of them leave
    // `truncated` false, and the 201st sets it. Sorting happens later, so a cut listing holds the
    // first 200 read, not the first 200 by name.
    if (listing.entries.size() == kMaxEntries) {
      listing.truncated = true;
      break;
    }
    // The name shown is converted to UTF-8, but the path is built from the raw bytes of the entry
    // before display_path sees it.
    listing.entries.push_back({std::move(name), display_path(folder / std::string(raw))});
  }
}

}  // namespace

std::vector<fs::path> expand_home_paths(const fs::path& home, const std::vector<std::string>& configured) {
  std::vector<fs::path> out;
  for (const std::string& entry : configured) {
    const std::string text(trim_white_space(entry));
    if (text.empty()) continue;
    fs::path expanded;
    if (text == "~") {
      expanded = home;
    } else if (text.starts_with("~/") || text.starts_with("~\\")) {
      expanded = home / text.substr(2);
    } else {
      expanded = text;
    }
    // This drops relative entries, including forms such as "~other/src", which are not expanded
    // above.
    if (!expanded.native().starts_with('/')) continue;
    // A root is held against paths name by name, so it must not hide a step of its own.
    const bool steps = std::any_of(expanded.begin(), expanded.end(),
                                   [](const fs::path& part) { return part == "." || part == ".."; });
    if (steps) continue;
    // "/srv/a" and "/srv/a/" are the same path here, and the spelling configured first is kept.
    if (std::any_of(out.begin(), out.end(), [&](const fs::path& kept) { return same_path(kept, expanded); })) continue;
    out.push_back(std::move(expanded));
  }
  return out;
}

bool is_hidden_folder_name(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    // Only ASCII letters are lowered. Bytes of other UTF-8 characters pass unchanged, which is
    // enough because the words compared below are plain ASCII.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.starts_with('.')) return true;
  for (std::string_view word : {"credential", "secret", "token", "private_key", "private-key"}) {
    // The word may stand anywhere in the name, so "My-Tokens" is hidden, and so is "tokenizer".
    if (lowered.find(word) != std::string::npos) return true;
  }
  return lowered == "system volume information" || lowered == "$recycle.bin";
}

std::variant<FolderListing, Refused> list_folder_entries(const fs::path& home,
                                                         const std::vector<std::string>& project_roots,
                                                         const std::optional<std::string>& path) {
  const std::vector<fs::path> written = browse_roots(home, project_roots);
  if (!path || path->empty()) return list_roots(written);
  // The roots under home's canonical path are needed only for checking a request. The root listing
  // above uses the written ones, otherwise a linked home would appear twice.
  const std::vector<fs::path> roots = matching_roots(written, home);
  const std::optional<fs::path> folder = admitted_folder(*path, roots);
  if (!folder) return Refused{};

  FolderListing listing;
  listing.path = display_path(*folder);
  read_subfolders(*folder, listing);
  sort_by_folded_name(listing.entries);
  // A configured root inside home counts as a root too, so it gets no parent although home above
  // it is allowed.
  const bool is_root = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return same_path(*folder, root); });
  if (!is_root) {
    const fs::path parent = folder->parent_path();
    const bool allowed = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return equal_or_below(parent, root); });
    if (allowed && is_folder(parent)) listing.parent = display_path(parent);
  }
  return listing;
}

RepoListing list_project_repos(const fs::path& home, const std::vector<std::string>& project_roots) {
  RepoListing listing;
  for (const fs::path& root : expand_home_paths(home, project_roots)) {
    // A missing root is still recorded, with `exists` false, so the caller can show it. It just
    // contributes no repositories.
    ProjectRoot record{label_of(root), display_path(root), is_folder(root)};
    if (record.exists) {
      std::vector<RepoEntry> repos;
      std::error_code error;
      // The error_code overloads keep an unreadable folder from throwing. An error ends the loop,
      // and the entries found before it are kept.
      for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const fs::path& entry = it->path();
        const std::string name = lossy_utf8(entry.filename().native());
        // is_folder follows links, so linked folders are offered here, unlike in read_subfolders.
        // Nothing checks that the folder holds a repository.
        if (name.starts_with('.') || !is_folder(entry)) continue;
        repos.push_back({name, display_path(entry), record.label});
      }
      // Sorting is done per root, so repositories stay grouped in the configured order of their
      // roots.
      sort_by_folded_name(repos);
      for (RepoEntry& repo : repos) listing.repos.push_back(std::move(repo));
    }
    listing.roots.push_back(std::move(record));
  }
  return listing;
}

std::vector<ProjectRoot> detect_project_roots(const fs::path& home) {
  std::vector<ProjectRoot> out;
  for (const char* name : kProjectRootCandidates) {
    const fs::path path = home / name;
    // Names that are not folders are returned as well, with `exists` false, in the order of the
    // table.
    out.push_back({name, display_path(path), is_folder(path)});
  }
  return out;
}

nlohmann::ordered_json to_json(const FolderListing& listing) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const FolderEntry& entry : listing.entries) entries.push_back({{"name", entry.name}, {"path", entry.path}});
  nlohmann::ordered_json out{{"path", listing.path}};
  // The key is left out when there is no parent, rather than being set to null.
  if (listing.parent) out["parent"] = *listing.parent;
  out["entries"] = std::move(entries);
  out["truncated"] = listing.truncated;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<ProjectRoot>& roots) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ProjectRoot& root : roots) out.push_back({{"label", root.label}, {"path", root.path}, {"exists", root.exists}});
  return out;
}

nlohmann::ordered_json to_json(const RepoListing& listing) {
  nlohmann::ordered_json repos = nlohmann::ordered_json::array();
  for (const RepoEntry& repo : listing.repos) repos.push_back({{"name", repo.name}, {"path", repo.path}, {"root", repo.root}});
  return {{"roots", to_json(listing.roots)}, {"repos", std::move(repos)}};
}

}  // namespace quenda::folders
