/*
 * Checks how agent profile folders in a home folder turn into account records, from the folder
 * name to the login details stored inside. The tests build a throwaway home, fill it with marker
 * and login files, call the function under test and compare the result. The two token helpers
 * encode payloads that discovery must decode again, so the expected e-mail and plan make a full
 * round trip. Each discovery case gets a home of its own, because folders left from another case
 * would add accounts.
 */
#include "notch/accounts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace quenda::notch {
namespace {

namespace fs = std::filesystem;

TEST(ProfileSlug, KeysFolderNamesTheWayTheStatusLineScriptDoes) {
  // The rows fix these rules: leading dots go, capitals become lower case, spaces and bytes
  // outside ASCII are dropped, while "-", "_" and inner dots stay. A trailing "/" or "/." does not
  // count as the name. If nothing is left the slug is "perfil". The literal with \xfe is split
  // because the hex escape would otherwise swallow the "b".
  const struct {
    const char* folder;
    const char* slug;
  } cases[] = {
      {"/home/ana/.claude", "claude"},
      {"/home/ana/.claude-Work", "claude-work"},
      {"/home/ana/.codex/", "codex"},
      {"/home/ana/.codex/.", "codex"},
      {"/home/ana/..hidden", "hidden"},
      {"/home/ana/.cláude pessoal", "cludepessoal"},
      {"/home/ana/.a\xff\xfe" "b", "ab"},
      {"/home/ana/.claude_2.bak", "claude_2.bak"},
      {"/", "perfil"},
      {"", "perfil"},
      {"/home/ana/..", "perfil"},
      {"/home/ana/...", "perfil"},
      {"/home/ana/\xc3\xa9\xc3\xa9", "perfil"},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_slug(c.folder), c.slug) << c.folder;
}

// A home folder in the temporary folder, removed at the end.
class Home {
 public:
  Home() {
    std::string pattern = (fs::temp_directory_path() / "quenda-accounts-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // Creates `relative` with its folders; a name ending in "/" is a folder.
  void add(const std::string& relative, const std::string& content = "{}") const {
    // `relative` must not begin with "/": joining an absolute path would replace the home folder
    // instead of extending it.
    const fs::path target = path_ / relative;
    if (relative.ends_with('/')) {
      fs::create_directories(target);
      return;
    }
    fs::create_directories(target.parent_path());
    std::ofstream(target) << content;
  }

 private:
  fs::path path_;
};

// Encodes without padding. Traced for "a" (0x61): the top six bits are 24, "Y"; the two left over
// are shifted to 16, "Q"; the result is "YQ".
std::string base64url(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    // Old bits fall off the top of the unsigned value. At most 12 low bits are still needed here:
    // up to 4 left over plus the 8 new ones.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  // Two or four bits can remain; they are moved up and filled with zeros to make one last
  // character.
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  return out;
}

// Only the middle part depends on the argument, and that is the part decode_jwt_payload returns.
// The payload must be valid JSON for a login to be read from it.
std::string id_token(const std::string& payload) { return "eyJhbGciOiJub25lIn0." + base64url(payload) + ".sig"; }

// Keeps the order of discovery, so comparing the ids checks the sorting as well as the selection.
std::vector<std::string> ids_of(const std::vector<AgentAccount>& accounts) {
  std::vector<std::string> ids;
  for (const AgentAccount& account : accounts) ids.push_back(account.id);
  return ids;
}

TEST(DiscoverAccounts, lists_marked_folders_and_skips_look_alikes) {
  Home home;
  // The default folder is listed on a marker folder alone, whereas a named Claude folder also
  // needs its credentials file, as `.claude-Work` and `.claude-old` show.
  home.add(".claude/projects/");
  home.add(".claude-Work/sessions/");
  home.add(".claude-Work/.credentials.json");
  home.add(".claude-old/sessions/");  // never logged in
  // Look-alikes: an empty suffix, no hyphen, a capital letter, and then a folder without any
  // marker.
  home.add(".claude-/sessions/");
  home.add(".claudex/sessions/");
  home.add(".Claude/sessions/");
  home.add(".claude-empty/");
  home.add(".codex/auth.json");
  // The next three Codex folders are each recognised by a different marker: a config file, a
  // database and a sessions folder.
  home.add(".codex-b/config.toml");
  home.add(".codex-A/sqlite/codex-dev.db");
  home.add(".codex-a/sessions/");
  home.add(".codex-file", "not a folder");

  const std::vector<AgentAccount> accounts = discover_accounts(home.path());
  // Ids are lower case, so `.codex-A` and `.codex-a` share "codex-a" and remain two accounts;
  // their slugs keep the original case and tell them apart.
  EXPECT_EQ(ids_of(accounts), (std::vector<std::string>{"claude", "claude-work", "codex", "codex-a",
                                                        "codex-a", "codex-b"}));
  ASSERT_EQ(accounts.size(), 6u);
  EXPECT_EQ(accounts[0].label, "Claude");
  EXPECT_EQ(accounts[0].slug, std::nullopt);
  EXPECT_EQ(accounts[0].config_dir, (home.path() / ".claude").string());
  EXPECT_EQ(accounts[1].label, "Work");
  EXPECT_EQ(accounts[1].slug, "Work");
  EXPECT_EQ(accounts[2].label, "Codex");
  EXPECT_EQ(accounts[2].provider, Agent::Codex);
  EXPECT_EQ(accounts[3].slug, "A");
  EXPECT_EQ(accounts[4].slug, "a");
}

TEST(DiscoverAccounts, reads_logins_and_marks_a_default_holding_a_named_login) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> account, account_key, plan;
    std::string label;
    bool duplicate;
  } cases[] = {
      {"codex login with an id token",
       {{".codex/auth.json",
         R"({"tokens":{"account_id":"acc-1","id_token":")" +
             id_token(R"({"email":"ana@example.com","https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}})") +
             R"("}})"}},
       "ana@example.com", "acc-1", "plus", "ana", false},
      {"codex login without an account id",
       {{".codex/auth.json", R"({"tokens":{"id_token":")" + id_token(R"({"email":"bia@x.io"})") + R"("}})"}},
       "bia@x.io", "bia@x.io", std::nullopt, "bia", false},
      {"codex token that is not base64url",
       {{".codex/auth.json", R"({"tokens":{"account_id":"acc-9","id_token":"a.b*c.d"}})"}},
       std::nullopt, "acc-9", std::nullopt, "Codex", false},
      {"claude login read from the home folder, not from .claude",
       {{".claude/projects/", ""},
        {".claude.json", R"({"oauthAccount":{"emailAddress":"  cid@x.io ","organizationUuid":"org"}})"},
        {".claude/.claude.json", R"({"oauthAccount":{"emailAddress":"wrong@x.io"}})"}},
       "  cid@x.io ", "org|  cid@x.io ", std::nullopt, "cid", false},
      {"claude e-mail of only white space",
       {{".claude/projects/", ""}, {".claude.json", R"({"oauthAccount":{"emailAddress":" \u00a0 "}})"}},
       " \u00a0 ", " \u00a0 ", std::nullopt, "Claude", false},
      {"claude default holding the login of a named profile",
       {{".claude/projects/", ""},
        {".claude.json", R"({"oauthAccount":{"emailAddress":"d@x.io"}})"},
        {".claude-work/.credentials.json", ""},
        {".claude-work/.claude.json", R"({"oauthAccount":{"emailAddress":"d@x.io"}})"}},
       "d@x.io", "d@x.io", std::nullopt, "d", true},
  };
  for (const auto& c : cases) {
    Home home;
    for (const auto& [file, content] : c.files) home.add(file, content);
    const std::vector<AgentAccount> accounts = discover_accounts(home.path());
    ASSERT_FALSE(accounts.empty()) << c.name;
    // The default folder comes before the named ones, so the first account is the one each row
    // describes.
    const AgentAccount& first = accounts.front();
    EXPECT_EQ(first.account, c.account) << c.name;
    EXPECT_EQ(first.account_key, c.account_key) << c.name;
    EXPECT_EQ(first.plan, c.plan) << c.name;
    EXPECT_EQ(first.label, c.label) << c.name;
    EXPECT_EQ(first.duplicate, c.duplicate) << c.name;
    // Of two accounts with the same login only the default is marked; the named profile stays
    // unmarked.
    for (std::size_t i = 1; i < accounts.size(); ++i) EXPECT_FALSE(accounts[i].duplicate) << c.name;
  }
}

TEST(DiscoverAccounts, unreadable_home_gives_no_accounts) {
  EXPECT_TRUE(discover_accounts("/nonexistent/quenda-home").empty());
}

TEST(HasCredentialsFile, codex_login_counts_as_credentials) {
  Home home;
  home.add(".claude/.credentials.json");
  home.add(".codex/auth.json");
  // The trailing slash makes a folder with the name of the credentials file, which must not count
  // as a login.
  home.add(".claude-dir/.credentials.json/");
  fs::create_directories(home.path() / ".claude-link");
  fs::create_symlink(home.path() / ".claude/.credentials.json", home.path() / ".claude-link/.credentials.json");
  // The expected file depends on the provider, not on the folder's name, so each real login is
  // also asked for with the other provider and must fail. A link to a regular file counts.
  const struct {
    const char* folder;
    Agent provider;
    bool expected;
  } cases[] = {
      {".claude", Agent::Claude, true},
      {".codex", Agent::Codex, true},
      {".codex", Agent::Claude, false},
      {".claude", Agent::Codex, false},
      {".claude-dir", Agent::Claude, false},
      {".claude-link", Agent::Claude, true},
      {".missing", Agent::Claude, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_credentials_file(home.path() / c.folder, c.provider), c.expected) << c.folder;
  }
}

TEST(DecodeJwtPayload, rejects_tokens_without_a_json_payload) {
  EXPECT_EQ(decode_jwt_payload(id_token(R"({"a":1})")), nlohmann::json({{"a", 1}}));
  // Padding is accepted and a third part is not required. The payload has 7 bytes, which encode to
  // 10 characters, so two "=" complete a group of four.
  EXPECT_EQ(decode_jwt_payload("x." + base64url(R"({"a":1})") + "=="), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(decode_jwt_payload("no-dots"), std::nullopt);
  // "+" belongs to the ordinary base64 alphabet, not to the URL one, so the whole token is
  // refused.
  EXPECT_EQ(decode_jwt_payload("x.a+b.c"), std::nullopt);
  EXPECT_EQ(decode_jwt_payload("x." + base64url("not json") + ".c"), std::nullopt);
}

}  // namespace
}  // namespace quenda::notch
