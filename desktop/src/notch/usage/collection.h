// The usage collection: every account of a refresh is read at the same time, one short-lived
// worker thread each, and the outcomes are merged into the usage part of the notch state. A failed
// reading does not wipe what the bar shows: windows read before stay, marked with the failure, or
// as stale once they are older than 15 minutes. Then `usage.json` is rewritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/locked.h"
#include "notch/accounts.h"
#include "notch/usage/reading.h"
#include "notch/usage/records.h"

namespace quenda::notch {

// The usage part of the notch state, keyed by account id everywhere.
struct NotchUsageState {
  std::map<std::string, std::uint64_t> backoff;            // no request to the provider before this Unix ms
  std::map<std::string, CachedCliReading> claude_readings;  // the last reading of the claude command
  std::map<std::string, ProviderSnapshot> snapshots;       // the latest usage of every account read
  std::optional<std::chrono::steady_clock::time_point> last_refresh;  // start of the latest collection
};

using UsagePart = Locked<NotchUsageState>;

struct CollectionSettings {
  ReaderSettings readers;
  std::chrono::milliseconds deadline{60'000};  // outcomes later than this after the start count as Timeout
};

// Everything one worker reads an account with, copied for its thread.
struct WorkerInput {
  AgentAccount account;
  std::filesystem::path home;
  std::filesystem::path data;
  bool in_backoff = false;
  std::optional<CachedCliReading> previous_cli;
  ReaderSettings settings;
};

// The reading of one account by its provider's reader.
UsageOutcome read_account_usage(const WorkerInput& input);

// Reads `accounts` in parallel and merges each outcome (an account without one by the deadline
// counts as Timeout), then rewrites the cache file of `data`. Holds the lock of `usage` only to
// prepare the workers and for the merge and the write, never while the readers run. Accounts not
// in the list are left as they were.
void read_usage(UsagePart& usage, const std::vector<AgentAccount>& accounts, const std::filesystem::path& home,
                const std::filesystem::path& data, const CollectionSettings& settings = {});

// The status a failure gives an account at `now_ms`.
ProviderStatus failure_status(const UsageFailure& failure, std::uint64_t now_ms);

// The bar's list: for each account, in order, its snapshot with the account's current label,
// e-mail and folder, or a placeholder stale since 0 when it was never read.
std::vector<ProviderSnapshot> visible_snapshots(UsagePart& usage, const std::vector<AgentAccount>& accounts);

}  // namespace quenda::notch
