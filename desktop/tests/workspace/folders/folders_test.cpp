// The folder picker's listings over a real folder tree: which roots are allowed, what a request
// may reach, which subfolders show, the cap, the order and the parent link.
#include "workspace/folders/folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/turkish_locale.h"

namespace quenda::folders {
namespace {

namespace fs = std::filesystem;

// Each test lays out a small tree under a TempFolder and passes a path from it as home, so the
// tester's own home is not listed. Requests go through `list_folder_entries`, which answers either
// a listing or Refused; `listed` and `refused` unwrap the two. Other tests call the root
// expansion, the name filter, the repository listing and the JSON writers directly. The TempFolder
// has to outlive the calls that use its paths, since it removes the tree when it goes.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quenda-folders-XXXXXX").string();
    // mkdtemp writes the chosen name into the buffer it is given. The path is made canonical
    // because the listings answer canonical paths, and comparisons would fail if the temporary
    // folder were reached through a link.
    if (::mkdtemp(pattern.data())) path_ = fs::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code keeps the destructor from throwing on a failed removal.
    // Links in the tree are removed themselves, not what they point to.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> names_of(const FolderListing& listing) {
  std::vector<std::string> names;
  for (const FolderEntry& entry : listing.entries) names.push_back(entry.name);
  return names;
}

// A refusal is recorded as a failed check and answered with an empty listing, so the calling test
// goes on.
FolderListing listed(const fs::path& home, const std::vector<std::string>& roots, const std::string& path) {
  auto answer = list_folder_entries(home, roots, path);
  if (!std::holds_alternative<FolderListing>(answer)) {
    ADD_FAILURE() << path << " was refused";
    return {};
  }
  return std::get<FolderListing>(answer);
}

// Refused is one answer for every reason, so a test using this cannot tell which rule applied; its
// cases must each break the rule they name.
bool refused(const fs::path& home, const std::vector<std::string>& roots, const std::string& path) {
  return std::holds_alternative<Refused>(list_folder_entries(home, roots, path));
}

TEST(ProjectFolders, project_roots_expand_against_home_once_each) {
  const fs::path home = "/home/ana";
  const std::vector<fs::path> expanded =
      expand_home_paths(home, {"  ~/Projects ", "", "~", "relative/dir", "/srv/../etc", "/srv/code", "/srv//code/",
                               "~\\Windows", "   ", "/srv/./code", "~/./Projects", "/opt/.", "\u00a0/opt/tools\u3000",
                               "\u2003~"});
  const std::vector<fs::path> expected{"/home/ana/Projects", "/home/ana", "/srv/code", "/home/ana/Windows",
                                       "/opt/tools"};
  EXPECT_EQ(expanded, expected);
}

TEST(ProjectFolders, hidden_names_cover_dots_secrets_and_system_clutter) {
  // The secret words match anywhere in a name and without case, as in "MyToken" and "Tokens2", and
  // the private key with "_" or "-". "System Volume Info" stays visible, so the beginning of a
  // system folder's name is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"Secrets", true},       {"MyToken", true},    {"CREDENTIALS", true},
      {"Tokens2", true},       {".git", true},       {"$RECYCLE.BIN", true},
      {"System Volume Information", true},           {"System Volume Info", false},
      {"private_key_store", true},                   {"Private-Key", true},
      {"src", false},          {"relatórios", false},
  };
  for (const auto& [name, hidden] : cases) EXPECT_EQ(is_hidden_folder_name(name), hidden) << name;
}

TEST(ProjectFolders, roots_listing_puts_home_first_and_skips_missing_and_repeated_roots) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  fs::create_directories(home / "Projects");
  // No path and an empty path both ask for the list of roots.
  for (const std::optional<std::string>& path : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // Home is given second here and still comes first, without being listed twice. "~/missing" was
    // not made on disk and must drop out.
    auto answer = list_folder_entries(home, {"~/Projects", "~", "~/missing"}, path);
    ASSERT_TRUE(std::holds_alternative<FolderListing>(answer));
    const FolderListing& listing = std::get<FolderListing>(answer);
    EXPECT_EQ(listing.path, "");
    EXPECT_FALSE(listing.parent);
    EXPECT_FALSE(listing.truncated);
    // The test stops if there are fewer than two entries, because the lines below index them.
    ASSERT_GE(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].path, home.string());
    EXPECT_EQ(listing.entries[0].name, "home");
    EXPECT_EQ(listing.entries[1].path, (home / "Projects").string());
    // Further entries depend on the machine running the test, so /media and /mnt are accepted but
    // not required.
    for (std::size_t i = 2; i < listing.entries.size(); ++i) {
      EXPECT_TRUE(listing.entries[i].path == "/media" || listing.entries[i].path == "/mnt") << listing.entries[i].path;
    }
  }
}

TEST(ProjectFolders, requests_outside_the_rules_are_refused_alike) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  fs::create_directories(home / "work" / "inner");
  fs::create_directories(temp.path() / "outside");
  std::ofstream(home / "notes.txt") << "x";
  fs::create_directory_symlink(home / "work", home / "link-to-work");
  fs::create_directory_symlink(temp.path() / "outside", home / "escape");
  // The leading slash makes this one byte longer than the limit.
  const std::string long_path = "/" + std::string(kMaxPathBytes, 'a');
  // Several of these would lead to an allowed folder if resolved, so it is the spelling or the
  // link that is refused: "work/../work" is just "work". The zero-byte case gives its length of 2,
  // since a plain C string would end at the zero and leave home itself, which is allowed. The
  // trailing slash matters because it makes the system follow a link instead of looking at the
  // link.
  const std::pair<std::string, const char*> cases[] = {
      {long_path, "longer than the limit"},
      {home.string() + std::string("\0x", 2), "holds a zero byte"},
      {"home/work", "relative"},
      {(home / "work" / ".." / "work").string(), "climbs with .."},
      {(home / "missing").string(), "does not exist"},
      {(home / "notes.txt").string(), "is a file"},
      {(temp.path() / "outside").string(), "lies outside every root"},
      {(home / "escape").string(), "links outside"},
      {(home / "link-to-work").string(), "is a link itself, though inside"},
      {(home / "link-to-work").string() + "/", "is a link written with a slash"},
  };
  for (const auto& [path, why] : cases) EXPECT_TRUE(refused(home, {}, path)) << why;

  EXPECT_EQ(listed(home, {}, (home / "." / "work").string()).path, (home / "work").string()) << "a . is skipped";
  // The answer carries the resolved path, not the one asked for.
  EXPECT_EQ(listed(home, {}, (home / "link-to-work" / "inner").string()).path, (home / "work" / "inner").string())
      << "a link in the middle that stays inside is fine";
}

TEST(ProjectFolders, a_project_root_linked_outside_is_offered_but_not_listed) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  fs::create_directories(home);
  fs::create_directories(temp.path() / "elsewhere" / "repo");
  fs::create_directory_symlink(temp.path() / "elsewhere", home / "linked");
  // Configuring a root is enough for it to be offered, even though it links out of home.
  auto roots = std::get<FolderListing>(list_folder_entries(home, {"~/linked"}, std::nullopt));
  ASSERT_EQ(roots.entries.size() >= 2, true);
  EXPECT_EQ(roots.entries[1].path, (home / "linked").string());
  EXPECT_TRUE(refused(home, {"~/linked"}, (home / "linked").string()));
  // A folder below the link is refused too, so a linked root does not open up the tree it points
  // to.
  EXPECT_TRUE(refused(home, {"~/linked"}, (home / "linked" / "repo").string()));
}

TEST(ProjectFolders, listing_shows_visible_folders_sorted_without_case) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  for (const char* name : {"beta", "Alpha", "gamma", ".git", "Secrets", "Écoles", "delta"}) fs::create_directories(home / name);
  std::ofstream(home / "file.txt") << "x";
  fs::create_directory_symlink(home / "beta", home / "link");
  const FolderListing listing = listed(home, {}, home.string());
  // The dot folder, "Secrets", the file and the link are left out. "Écoles" comes last, so É is
  // not sorted as a plain E.
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"Alpha", "beta", "delta", "gamma", "Écoles"}));
  EXPECT_EQ(listing.entries[0].path, (home / "Alpha").string());
  EXPECT_FALSE(listing.parent) << "a root has no parent";
  // One level down, the parent leads back to the root.
  EXPECT_EQ(listed(home, {}, (home / "beta").string()).parent, home.string());
}

TEST(ProjectFolders, names_sort_the_same_under_a_turkish_locale) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  // Plain byte order would put "Inbox" first, as capitals come before small letters, so the
  // expected order also shows that case is ignored.
  for (const char* name : {"jobs", "Inbox", "ideas"}) fs::create_directories(home / name);
  // The folders are made first, and the object has to stay alive through the listing below, which
  // is what the locale could affect.
  quenda::testing::TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << "the Turkish locale cannot be built here";
  // Lower-cased by that locale, "Inbox" would be "ınbox" and sort after "jobs".
  EXPECT_EQ(names_of(listed(home, {}, home.string())), (std::vector<std::string>{"ideas", "Inbox", "jobs"}));
}

// Home reached through a link, as /home on some systems is a link to /var/home: canonical paths
// then begin with the link's target, and still lie in home.
TEST(ProjectFolders, a_home_reached_through_a_link_still_lists_its_folders) {
  TempFolder temp;
  const fs::path real_home = temp.path() / "var" / "home" / "ana";
  fs::create_directories(real_home / "Projects" / "app");
  fs::create_directories(temp.path() / "outside" / "repo");
  fs::create_directory_symlink(temp.path() / "outside", real_home / "linked");
  fs::create_directory_symlink(temp.path() / "var" / "home", temp.path() / "home");
  // This path goes through the link: temp/home/ana is really temp/var/home/ana. Comparing resolved
  // requests with the unresolved home would put everything outside it.
  const fs::path home = temp.path() / "home" / "ana";
  const std::vector<std::string> roots{"~/Projects", "~/linked"};

  const FolderListing projects = listed(home, roots, (home / "Projects").string());
  EXPECT_EQ(names_of(projects), std::vector<std::string>{"app"});
  EXPECT_FALSE(projects.parent) << "the project root is a root";
  // "linked" is missing because links are not shown among the subfolders, even when they are
  // configured as roots.
  EXPECT_EQ(names_of(listed(home, roots, home.string())), (std::vector<std::string>{"Projects"}));
  // The parent comes back in its resolved form under var/home, although the request was written
  // through the link.
  EXPECT_EQ(listed(home, roots, (home / "Projects" / "app").string()).parent, (real_home / "Projects").string());
  // A root that itself links outside stays refused, as with a home that is no link.
  EXPECT_TRUE(refused(home, roots, (home / "linked").string()));
  EXPECT_TRUE(refused(home, roots, (home / "linked" / "repo").string()));
}

TEST(ProjectFolders, listing_is_cut_at_the_cap_and_says_so) {
  // A folder holding exactly the cap is complete; one more is needed before the listing counts as
  // cut.
  const std::pair<std::size_t, bool> cases[] = {{kMaxEntries, false}, {kMaxEntries + 1, true}};
  for (const auto& [count, truncated] : cases) {
    // The folder is made anew for each count, so the second case does not start with the first
    // one's subfolders.
    TempFolder temp;
    const fs::path folder = temp.path() / "many";
    for (std::size_t i = 0; i < count; ++i) fs::create_directories(folder / ("d" + std::to_string(i)));
    // Hidden folders, files and links do not count towards the cap.
    fs::create_directories(folder / ".hidden");
    std::ofstream(folder / "file") << "x";
    fs::create_directory_symlink(folder / "d0", folder / "zlink");
    const FolderListing listing = listed(temp.path(), {}, folder.string());
    // Both cases show the same number of entries, so only the flag tells them apart. In the first
    // case, counting any of the extras above would wrongly set it.
    EXPECT_EQ(listing.entries.size(), kMaxEntries) << count;
    EXPECT_EQ(listing.truncated, truncated) << count;
  }
}

TEST(ProjectFolders, repositories_come_per_root_with_missing_roots_kept) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  fs::create_directories(home / "Projects" / "zeta");
  fs::create_directories(home / "Projects" / "Api");
  fs::create_directories(home / "Projects" / ".cache");
  fs::create_directories(home / "Projects" / "secrets");
  fs::create_directories(temp.path() / "shared");
  // The link leads out of home. The folder picker would not show it, but a repository may be
  // linked in, so it is expected below.
  fs::create_directory_symlink(temp.path() / "shared", home / "Projects" / "linked");
  std::ofstream(home / "Projects" / "README") << "x";
  // The second root does not exist. It keeps its place in `roots` with `exists` false and adds no
  // repositories.
  const RepoListing listing = list_project_repos(home, {"~/Projects", "~/Gone"});
  ASSERT_EQ(listing.roots.size(), 2u);
  EXPECT_EQ(listing.roots[0].label, "Projects");
  EXPECT_TRUE(listing.roots[0].exists);
  EXPECT_EQ(listing.roots[1].label, "Gone");
  EXPECT_FALSE(listing.roots[1].exists);
  std::vector<std::string> names;
  for (const RepoEntry& repo : listing.repos) {
    names.push_back(repo.name);
    EXPECT_EQ(repo.root, "Projects");
  }
  // The filter is looser than the picker's: "secrets" and the linked folder are listed, while
  // ".cache" and the plain file are not.
  EXPECT_EQ(names, (std::vector<std::string>{"Api", "linked", "secrets", "zeta"}));
  const auto json = to_json(listing);
  // The nine characters are the opening brace, the quoted key and the colon, so this checks that
  // `roots` is written first.
  EXPECT_EQ(json.dump().substr(0, 9), R"({"roots":)");
}

TEST(ProjectFolders, usual_project_folders_are_reported_in_order) {
  TempFolder temp;
  fs::create_directories(temp.path() / "src");
  // A file under one of the usual names must not pass for a folder, so "code" is reported as not
  // existing.
  std::ofstream(temp.path() / "code") << "a file, not a folder";
  const std::vector<ProjectRoot> roots = detect_project_roots(temp.path());
  std::vector<std::string> labels;
  for (const ProjectRoot& root : roots) labels.push_back(root.label);
  // The six names are reported whether or not they are there; just "src" was made as a folder. The
  // indexes below rely on this order.
  EXPECT_EQ(labels, (std::vector<std::string>{"Projects", "Developer", "src", "dev", "code", "Github Projects"}));
  EXPECT_TRUE(roots[2].exists);
  EXPECT_FALSE(roots[4].exists);
  EXPECT_FALSE(roots[0].exists);
}

TEST(ProjectFolders, listing_json_writes_parent_only_when_present) {
  // The second value is the parent, left empty here, so its key must be missing from the text and
  // not written as null.
  FolderListing listing{"/home/a/x", std::nullopt, {{"b", "/home/a/x/b"}}, false};
  EXPECT_EQ(to_json(listing).dump(), R"({"path":"/home/a/x","entries":[{"name":"b","path":"/home/a/x/b"}],"truncated":false})");
  listing.parent = "/home/a";
  EXPECT_EQ(to_json(listing).dump(),
            R"({"path":"/home/a/x","parent":"/home/a","entries":[{"name":"b","path":"/home/a/x/b"}],"truncated":false})");
}

}  // namespace
}  // namespace quenda::folders
