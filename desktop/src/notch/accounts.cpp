/*
 * Finds the Claude and Codex configuration folders in a home folder and reads from each the login
 * it holds. A scan matches folder names, then requires a marker entry, then fills one account
 * record from that provider's JSON files; the named records are sorted and the default one is put
 * in front. The scans of both providers are then joined, and login keys are compared within a
 * provider to mark a default folder that repeats a named one. Files that cannot be read or parsed
 * leave optional fields empty instead of stopping the scan. The token helpers at the end supply
 * the Codex e-mail and plan.
 */
#include "notch/accounts.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/read_file.h"
#include "lib/utf8.h"
#include "lib/white_space.h"

namespace quenda::notch {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The claim object of the OpenAI login inside a Codex id token.
constexpr std::string_view openai_auth_claims = "https://api.openai.com/auth";

// The last named component, reading "a/b/" and "a/b/." as "b"; empty for "/", "" and "..".
std::string_view last_component(std::string_view path) {
  // Cutting "/." can uncover another slash, so both steps repeat until neither applies: "a/b/./"
  // becomes "a/b/.", then "a/b".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A lone "." or ".." names no folder of its own, so the caller sees it as empty.
  if (name == "." || name == "..") return {};
  return name;
}

// The error_code overload keeps an unreadable path from throwing; it counts as absent, as does a
// link whose target is gone.
bool exists_following_links(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// One marker is enough, and the search stops at the first one found.
bool holds_marker(const fs::path& folder, Agent provider) {
  const auto& markers = agent_markers(provider);
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view marker) {
    return exists_following_links(folder / marker);
  });
}

// The agents' own files: ~/.claude.json keeps every project's history and grows large, but a file
// past this is no account record worth the memory.
constexpr std::size_t kAgentFileLimit = 64 << 20;

// A FIFO or device in an agent's folder is refused without blocking, a runaway file by its size.
std::optional<Json> read_json_file(const fs::path& file) {
  // The limit is passed to the reader, so an oversized file is turned down there instead of being
  // loaded and measured here.
  const RegularFileBytes read = read_regular_file(file, {.limit = kAgentFileLimit});
  if (!read.bytes) {
    log_refused_file(file, read.error, kAgentFileLimit);
    return std::nullopt;
  }
  // With exceptions turned off, broken JSON comes back as a discarded value, which must be tested
  // before use.
  Json value = Json::parse(*read.bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Looks up a JSON pointer such as "/tokens/account_id". The contains test comes first because at()
// throws on a missing path; a value of another type counts as missing too.
std::optional<std::string> text_at(const Json& value, const char* pointer) {
  const Json::json_pointer where(pointer);
  if (!value.contains(where)) return std::nullopt;
  const Json& found = value.at(where);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// Takes the e-mail and plan from the id token's claims and the key from the account id beside it.
// Without a readable auth.json the account keeps its empty fields and is still listed.
void read_codex_identity(const fs::path& folder, AgentAccount& account) {
  const std::optional<Json> auth = read_json_file(folder / "auth.json");
  if (!auth) return;
  const std::optional<std::string> account_id = text_at(*auth, "/tokens/account_id");
  std::optional<Json> claims;
  if (const std::optional<std::string> token = text_at(*auth, "/tokens/id_token")) {
    claims = decode_jwt_payload(*token);
  }
  if (claims && claims->is_object()) {
    if (auto email = claims->find("email"); email != claims->end() && email->is_string()) {
      account.account = email->get<std::string>();
    }
    account.plan = chatgpt_plan_claim(*claims);
  }
  // The account id is the preferred key; the e-mail stands in when the file has no id. With
  // neither, the key stays empty and the folder takes no part in the duplicate check.
  account.account_key = account_id ? account_id : account.account;
}

// The default folder's login is recorded beside it, in the home folder; a named folder keeps its
// own.
fs::path claude_json_path(const fs::path& folder, bool is_default) {
  if (is_default && folder.has_parent_path()) return folder.parent_path() / ".claude.json";
  return folder / ".claude.json";
}

void read_claude_identity(const fs::path& folder, bool is_default, AgentAccount& account) {
  const std::optional<Json> record = read_json_file(claude_json_path(folder, is_default));
  if (!record) return;
  account.account = text_at(*record, "/oauthAccount/emailAddress");
  const std::optional<std::string> organisation = text_at(*record, "/oauthAccount/organizationUuid");
  // The key joins organisation and e-mail, so one address signed in to two organisations gives two
  // logins: "org1|mail" and "org2|mail". With only one of the two present, that one is the key.
  if (organisation && account.account) {
    account.account_key = *organisation + "|" + *account.account;
  } else {
    account.account_key = organisation ? organisation : account.account;
  }
}

std::string default_label(const std::optional<std::string>& email, Agent provider) {
  if (email) {
    const std::string_view trimmed = trim_white_space(*email);
    // Without an "@" find gives npos and the whole trimmed text is kept; "dev@host" gives "dev".
    if (!trimmed.empty()) return std::string(trimmed.substr(0, trimmed.find('@')));
  }
  return provider == Agent::Claude ? "Claude" : "Codex";
}

// Maps one character of the base64url alphabet to its six-bit value, with -1 for a character
// outside it. "-" and "_" take the places that "+" and "/" have in plain base64.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string profile_slug(const std::filesystem::path& config_dir) {
  const std::string text = config_dir.native();
  std::string_view name = last_component(text);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // Bytes above 0x7F (valid UTF-8 or not) are never kept, so the name needs no decoding.
  std::string slug;
  for (const char raw : name) {
    char c = raw;
    // Lower-casing is done by hand on ASCII letters, so the key does not depend on the process
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (kept) slug.push_back(c);
  }
  return slug.empty() ? "perfil" : slug;
}

std::vector<AgentAccount> discover_provider_accounts(const std::filesystem::path& home,
                                                     Agent provider) {
  const std::string default_name = "." + std::string(agent_word(provider));
  const std::string prefix = default_name + "-";
  std::optional<AgentAccount> default_account;
  std::vector<AgentAccount> named;

  std::error_code error;
  // A home folder that cannot be opened sets the error and skips the loop; an error while stepping
  // ends the scan with the accounts found so far.
  for (fs::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    const fs::path& folder = it->path();
    const std::string name = lossy_utf8(folder.filename().native());
    const bool is_default = name == default_name;
    // A named folder needs at least one character after the prefix, so ".claude-" alone is passed
    // over and a slug is not empty.
    if (!is_default && !(name.size() > prefix.size() && name.starts_with(prefix))) continue;
    std::error_code type_error;
    // Links are followed here, so a link to a folder counts as a folder, while a plain file with a
    // matching name does not.
    if (!fs::is_directory(folder, type_error)) continue;
    if (!holds_marker(folder, provider)) continue;
    if (!is_default && provider == Agent::Claude &&
        !has_credentials_file(folder, Agent::Claude)) {
      continue;
    }

    AgentAccount account;
    account.id = profile_slug(folder);
    account.config_dir = lossy_utf8(folder.native());
    account.provider = provider;
    if (provider == Agent::Codex) {
      read_codex_identity(folder, account);
    } else {
      read_claude_identity(folder, is_default, account);
    }
    if (is_default) {
      account.label = default_label(account.account, provider);
      default_account = std::move(account);
    } else {
      // The slug keeps the case of the folder name, unlike the id: ".claude-Work" has the slug
      // "Work" and the id "claude-work".
      account.slug = name.substr(prefix.size());
      account.label = *account.slug;
      named.push_back(std::move(account));
    }
  }

  // Both slugs can be dereferenced because only records with a slug enter this list.
  std::stable_sort(named.begin(), named.end(),
                   [](const AgentAccount& a, const AgentAccount& b) { return *a.slug < *b.slug; });
  std::vector<AgentAccount> accounts;
  if (default_account) accounts.push_back(std::move(*default_account));
  std::move(named.begin(), named.end(), std::back_inserter(accounts));
  return accounts;
}

std::vector<AgentAccount> discover_accounts(const std::filesystem::path& home) {
  std::vector<AgentAccount> accounts = discover_provider_accounts(home, Agent::Claude);
  std::vector<AgentAccount> codex = discover_provider_accounts(home, Agent::Codex);
  std::move(codex.begin(), codex.end(), std::back_inserter(accounts));

  // The provider is part of the entry, so equal keys of a Claude and a Codex login do not match
  // each other.
  std::set<std::pair<Agent, std::string>> named_logins;
  // The default account precedes its named ones in the list, so the named logins are gathered in a
  // full pass before a default is judged.
  for (const AgentAccount& account : accounts) {
    if (account.slug && account.account_key) named_logins.emplace(account.provider, *account.account_key);
  }
  for (AgentAccount& account : accounts) {
    if (!account.slug && account.account_key) {
      account.duplicate = named_logins.contains({account.provider, *account.account_key});
    }
  }
  return accounts;
}

bool has_credentials_file(const std::filesystem::path& folder, Agent provider) {
  const char* name = provider == Agent::Claude ? ".credentials.json" : "auth.json";
  // The error_code overload makes a missing file or folder answer false instead of throwing.
  std::error_code error;
  return fs::is_regular_file(folder / name, error);
}

std::optional<std::string> chatgpt_plan_claim(const nlohmann::json& claims) {
  if (!claims.is_object()) return std::nullopt;
  // The claim's name contains slashes, which a JSON pointer would split into steps, so it is
  // looked up with find as one key.
  auto auth_claims = claims.find(openai_auth_claims);
  if (auth_claims == claims.end() || !auth_claims->is_object()) return std::nullopt;
  auto plan = auth_claims->find("chatgpt_plan_type");
  if (plan == auth_claims->end() || !plan->is_string()) return std::nullopt;
  return plan->get<std::string>();
}

// Cuts out the text between the first two dots and decodes it six bits at a time. An empty segment
// decodes to no bytes, which is not JSON, so it answers none.
std::optional<nlohmann::json> decode_jwt_payload(std::string_view token) {
  const std::size_t first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view segment = token.substr(first_dot + 1);
  // Without a second dot find gives npos and the segment runs to the end of the token.
  segment = segment.substr(0, segment.find('.'));
  // Padding carries no data, and its "=" would otherwise be refused as a foreign character.
  segment = segment.substr(0, segment.find('='));

  std::string bytes;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : segment) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    // A byte is taken as soon as eight bits are waiting. For "ey" the values 30 and 50 make 1970
    // in twelve bits; shifting by the four left over gives 123, which is "{". Older bits remain in
    // the accumulator, hence the mask, and fewer than eight bits left at the end are dropped.
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  Json payload = Json::parse(bytes, nullptr, false);
  if (payload.is_discarded()) return std::nullopt;
  return payload;
}

}  // namespace quenda::notch
