// The records of account usage: one account's figures (ProviderSnapshot) with its limit windows
// and how fresh or broken they are, a reader's result (UsageReading), and the content of the usage
// cache file (Archive), with the one JSON form the page and the file share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "notch/accounts.h"

namespace quenda::notch {

using Json = nlohmann::ordered_json;

// One plan limit of an account.
struct LimitWindow {
  std::string id;                            // "session", "weekly_all", "primary", ...
  std::optional<std::string> group;          // a grouping key some Codex windows carry
  std::string label;                         // a message key the page translates, or a text shown as it is
  std::optional<double> used_fraction;       // 0 nothing, 1 the whole limit; not clamped
  std::optional<std::uint64_t> resets_at_ms;  // when the limit renews, Unix milliseconds
  std::optional<std::uint64_t> duration_ms;   // the length of the limit's period

  bool operator==(const LimitWindow&) const = default;
};

// How the figures were obtained.
enum class Fidelity : std::uint8_t {
  Official = 0,  // the provider reports them
  Derived = 1,   // worked out from the files the agent itself writes
  Manual = 2,    // accepted in the file; nothing here produces it
};

// How fresh or how broken an account's figures are.
struct ProviderStatus {
  enum class Kind { Ok, Stale, NeedsAuth, SignedOutByOwner, AccessDenied, Unsupported, Error };
  Kind kind = Kind::Ok;
  std::uint64_t since_ms = 0;         // Stale: from when the figures are
  // Unsupported, Error: "nothingMetered", "timeout", "network", "http" or "curlMissing".
  std::string message;
  std::optional<std::string> detail;  // Error: the failure's text or the HTTP status

  static ProviderStatus ok() { return {}; }
  static ProviderStatus stale(std::uint64_t since_ms) { return {Kind::Stale, since_ms, {}, {}}; }
  static ProviderStatus of(Kind kind) { return {kind, 0, {}, {}}; }
  static ProviderStatus unsupported(std::string message) { return {Kind::Unsupported, 0, std::move(message), {}}; }
  static ProviderStatus error(std::string message, std::optional<std::string> detail = std::nullopt) {
    return {Kind::Error, 0, std::move(message), std::move(detail)};
  }

  bool operator==(const ProviderStatus&) const = default;
};

// The usage of one account as last known.
struct ProviderSnapshot {
  std::string id;                          // the account's id, also its key in every map
  std::string provider;                    // "claude" or "codex"
  std::string label;                       // the account's label at its last reading
  std::optional<std::string> account;      // the signed-in e-mail address
  std::string config_dir;                  // the account's configuration folder
  std::optional<std::string> plan;         // the reading's plan, else the account's
  Fidelity fidelity = Fidelity::Official;
  ProviderStatus status;
  std::vector<LimitWindow> windows;        // in the reader's order; empty when never read
  std::optional<std::string> headline_id;  // the window shown as the main figure, when present
  std::optional<std::string> weekly_id;    // the weekly window, when present
  std::uint64_t fetched_at_ms = 0;         // when the reading that gave the windows came in; 0: never
  std::optional<std::string> source;       // "statusline", "cli", "anthropicApi", "chatgptApi", "rollout"

  bool operator==(const ProviderSnapshot&) const = default;
};

// The content of the usage cache file.
struct Archive {
  std::vector<ProviderSnapshot> snapshots;
  std::map<std::string, std::uint64_t> backoff;  // account id -> no request before this Unix ms

  bool operator==(const Archive&) const = default;
};

// A successful reading of one account.
struct UsageReading {
  std::vector<LimitWindow> windows;
  std::string source;               // "statusline", "cli", "anthropicApi", "chatgptApi" or "rollout"
  std::optional<std::string> plan;  // as the source names it
  Fidelity fidelity = Fidelity::Official;
  // The caller's kept reading of the claude command handed back unchanged, not a new run: it
  // must keep its age, or a bar that refreshes often would show it for ever.
  bool kept_cli = false;

  bool operator==(const UsageReading&) const = default;
};

// A reading of the claude command, kept so the command runs at most every few minutes.
struct CachedCliReading {
  std::uint64_t at_ms = 0;  // when the collection took it in
  UsageReading reading;     // its source is "cli"

  bool operator==(const CachedCliReading&) const = default;
};

std::string_view fidelity_text(Fidelity fidelity) noexcept;
std::string_view status_kind_text(ProviderStatus::Kind kind) noexcept;

// The JSON forms: members in record order, absent optional members left out, a used fraction
// that is not a finite number written as null. dump() of these values is the compact form the
// page gets, dump(2) the pretty form of the file.
Json window_json(const LimitWindow& window);
Json status_json(const ProviderStatus& status);
Json snapshot_json(const ProviderSnapshot& snapshot);
Json snapshot_list_json(const std::vector<ProviderSnapshot>& snapshots);
Json archive_json(const Archive& archive);

// Reads the records back. Strict: a missing required member, a value of the wrong type, an unknown
// fidelity or status kind, a negative or fractional time, or (in `archive_from_text`) a member
// given twice or anything after the value fails the whole read. Unknown members are ignored.
std::optional<ProviderSnapshot> snapshot_from_json(const Json& value);
std::optional<Archive> archive_from_text(std::string_view text);

// A snapshot of `account` without figures: no windows, fidelity official, never fetched.
ProviderSnapshot placeholder_snapshot(const AgentAccount& account, ProviderStatus status);

}  // namespace quenda::notch
