/*
 * Builds the account list for the usage bar in two stages. cached_accounts discovers the accounts
 * or reuses the list held in the shared feed, whose mutex guards it. arrange_notch_accounts then
 * filters, relabels and orders a copy under the preferences, so the cached list stays as
 * discovered. account_json turns a single account into its JSON form.
 */
#include "notch/account_list.h"

#include <algorithm>
#include <map>

#include "host/app.h"
#include "lib/white_space.h"
#include "notch/notch_prefs.h"

namespace quenda::notch {

namespace {

constexpr auto kAccountsFor = std::chrono::seconds(59);

// Default preferences stand in once the application is gone.
NotchPreferences held_prefs(const NotchState& state) {
  auto app = state.app.lock();
  return app ? notch_prefs_snapshot(*app) : NotchPreferences{};
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<AgentAccount> cached_accounts(const NotchState& state) {
  const auto now = state.services->now_steady();
  {
    std::lock_guard lock(state.feed->mutex);
    const auto& cache = state.feed->value.accounts;
    // The cast drops fractions: a list 59.9 seconds old is still served, one of 60 seconds is not.
    if (cache && std::chrono::duration_cast<std::chrono::seconds>(now - cache->at) <= kAccountsFor) {
      return cache->accounts;
    }
  }
  std::vector<AgentAccount> accounts = discover_accounts(state.home);
  // The clock is read again so that the time spent on discovery does not count towards the list's
  // age.
  const auto found_at = state.services->now_steady();
  std::lock_guard lock(state.feed->mutex);
  state.feed->value.accounts = AccountCache{accounts, found_at};
  return accounts;
}

bool notch_account_visible(const AgentAccount& account, const NotchPreferences& prefs) {
  const auto found = prefs.profiles.find(account.id);
  const ProfilePreference* preference = found == prefs.profiles.end() ? nullptr : &found->second;
  if (preference && !preference->enabled) return false;
  // Only the presence of an alias counts here; a blank one keeps the account visible but is not
  // used as its label.
  if (account.duplicate && prefs.hide_default_when_duplicate) return preference && preference->alias.has_value();
  return true;
}

std::vector<AgentAccount> arrange_notch_accounts(const std::vector<AgentAccount>& accounts,
                                                 const NotchPreferences& prefs) {
  std::map<std::string, std::size_t, std::less<>> position;
  // A later entry overwrites an earlier one: the order a, b, a puts a at 2 and b at 1, so b comes
  // first.
  for (std::size_t index = 0; index < prefs.order.size(); ++index) position[prefs.order[index]] = index;

  std::vector<AgentAccount> placed, rest;
  for (const AgentAccount& account : accounts) {
    if (!notch_account_visible(account, prefs)) continue;
    AgentAccount kept = account;
    if (auto preference = prefs.profiles.find(account.id);
        preference != prefs.profiles.end() && preference->second.alias) {
      const std::string_view alias = trim_white_space(*preference->second.alias);
      if (!alias.empty()) kept.label = std::string(alias);
    }
    (position.contains(kept.id) ? placed : rest).push_back(std::move(kept));
  }
  // The lookups cannot miss, as only accounts with a position are in `placed`. Stability keeps
  // accounts with equal ids in discovery order.
  std::stable_sort(placed.begin(), placed.end(), [&](const AgentAccount& a, const AgentAccount& b) {
    return position.find(a.id)->second < position.find(b.id)->second;
  });
  placed.insert(placed.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return placed;
}

// The preferences are fetched on each call and not cached with the accounts, so a change to them
// need not wait for the next discovery.
std::vector<AgentAccount> notch_accounts(const NotchState& state) {
  return arrange_notch_accounts(cached_accounts(state), held_prefs(state));
}

nlohmann::ordered_json account_json(const AgentAccount& account) {
  return {{"id", account.id},
          {"provider", agent_word(account.provider)},
          {"slug", optional_text(account.slug)},
          {"configDir", account.config_dir},
          {"account", optional_text(account.account)},
          {"accountKey", optional_text(account.account_key)},
          {"plan", optional_text(account.plan)},
          {"label", account.label},
          {"duplicate", account.duplicate}};
}

}  // namespace quenda::notch
