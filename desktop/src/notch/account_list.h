// The accounts the usage bar works with: the discovered list, kept for a minute, and the list the
// notch preferences make of it (accounts switched off dropped, aliases as labels, the user's order).
#pragma once

#include <vector>

#include "notch/accounts.h"
#include "notch/state.h"
#include "prefs/prefs.h"

namespace quenda::notch {

// The discovered accounts of the state's home folder, at most 59 whole seconds old. Discovery runs
// without the feed lock, so two callers may both discover; the later one's list is kept.
std::vector<AgentAccount> cached_accounts(const NotchState& state);

// Whether the preferences keep the account in the bar: not switched off, and a default account
// that duplicates a named one only with an alias (any, even blank) when such duplicates are hidden.
bool notch_account_visible(const AgentAccount& account, const NotchPreferences& prefs);

// The visible accounts, a non-blank alias as the label, those named in `order` first by their last
// position there, then the rest in discovery order.
std::vector<AgentAccount> arrange_notch_accounts(const std::vector<AgentAccount>& accounts,
                                                 const NotchPreferences& prefs);

// arrange_notch_accounts of cached_accounts under the held notch preferences.
std::vector<AgentAccount> notch_accounts(const NotchState& state);

// The form of an entry of `allProfiles`: every member present, absent ones as null.
nlohmann::ordered_json account_json(const AgentAccount& account);

}  // namespace quenda::notch
