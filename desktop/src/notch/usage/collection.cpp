/*
 * Runs one refresh over a list of accounts and keeps what the bar shows. read_usage starts a
 * detached usage_worker per account; the workers send their outcomes through a ResultChannel they
 * share with the collection, which waits for them up to a deadline and then lets merge_outcome
 * change the state. usage.mutex guards that state and the channel's own mutex the outcomes; the
 * two are never held together. visible_snapshots only reads the state, so it can run between the
 * steps of a refresh.
 */
#include "notch/usage/collection.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "notch/usage/cache.h"
#include "notch/usage/claude/reader.h"
#include "notch/usage/codex.h"

namespace quenda::notch {

namespace {

using Kind = UsageFailure::Kind;
using SteadyClock = std::chrono::steady_clock;

// Windows older than this are shown as stale rather than with the latest failure.
constexpr std::uint64_t kFreshWindowsMs = 900'000;

// Where the workers of one collection put their outcomes. A worker that ends without sending, or
// whose thread never started, still counts as done.
struct ResultChannel {
  // Guards the fields below. Both sides change them under it, so the waiting collection cannot
  // miss a change.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, UsageOutcome>> arrived;
  // Senders alive, counted from their construction and not from the start of the thread; at 0
  // nothing more can arrive.
  std::size_t senders = 0;
  bool receiving = true;
};

// A worker's end of the channel; dropping it tells the collection that the worker is done.
class ResultSender {
 public:
  // Runs in the collection's thread, before the worker does, so the count cannot read 0 while a
  // started worker has yet to get going.
  explicit ResultSender(std::shared_ptr<ResultChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  // Leaves the source's channel_ null, which the destructor tests: handing the sender to a thread
  // does not count it off twice.
  ResultSender(ResultSender&& other) noexcept = default;
  ResultSender(const ResultSender&) = delete;
  ~ResultSender() {
    if (!channel_) return;
    // The lock ends with the destructor's body, before channel_ itself is released, so the last
    // owner does not destroy a mutex that is still locked.
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
    channel_->changed.notify_all();
  }

  // Dropped without a word once the collection has stopped waiting.
  void send(std::string id, UsageOutcome outcome) {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiving) return;
    channel_->arrived.emplace_back(std::move(id), std::move(outcome));
    channel_->changed.notify_all();
  }

 private:
  std::shared_ptr<ResultChannel> channel_;
};

// An exception leaving a thread would end the whole program, hence the catch-all. `sender` is held
// by value, so every way out destroys it and lowers the count, even when nothing was sent.
void usage_worker(WorkerInput input, ResultSender sender) noexcept {
  try {
    UsageOutcome outcome = read_account_usage(input);
    sender.send(std::move(input.account.id), std::move(outcome));
  } catch (...) {
    // Nothing crosses the thread's edge: the account counts as timed out.
  }
}

bool has_window(const std::vector<LimitWindow>& windows, std::string_view id) {
  return std::any_of(windows.begin(), windows.end(), [&](const LimitWindow& window) { return window.id == id; });
}

ProviderSnapshot snapshot_of_reading(const AgentAccount& account, UsageReading reading, std::uint64_t now) {
  const bool claude = account.provider == Agent::Claude;
  ProviderSnapshot snapshot = placeholder_snapshot(account, ProviderStatus::ok());
  // A reading without a plan leaves the one from the placeholder.
  if (reading.plan) snapshot.plan = std::move(reading.plan);
  snapshot.fidelity = reading.fidelity;
  snapshot.windows = std::move(reading.windows);
  // The ids are set only when such a window exists, so the bar is not pointed at a window the
  // snapshot lacks. Each provider has its own pair of names.
  if (const char* headline = claude ? "session" : "primary"; has_window(snapshot.windows, headline)) {
    snapshot.headline_id = headline;
  }
  if (const char* weekly = claude ? "weekly_all" : "secondary"; has_window(snapshot.windows, weekly)) {
    snapshot.weekly_id = weekly;
  }
  snapshot.fetched_at_ms = now;
  snapshot.source = std::move(reading.source);
  return snapshot;
}

// The caller holds usage.mutex. A reading replaces the snapshot, NeedsAuth and NothingMetered
// replace it with a placeholder, and any other failure keeps earlier windows and changes only
// label and status.
void merge_outcome(NotchUsageState& state, const AgentAccount& account, const UsageOutcome& outcome,
                   std::uint64_t now) {
  if (const UsageReading* reading = std::get_if<UsageReading>(&outcome)) {
    state.backoff.erase(account.id);
    // A reading flagged kept_cli is not stored again, so the cached entry keeps its own time
    // instead of looking new at every refresh.
    if (reading->source == "cli" && !reading->kept_cli) {
      state.claude_readings[account.id] = CachedCliReading{now, *reading};
    }
    state.snapshots.insert_or_assign(account.id, snapshot_of_reading(account, *reading, now));
    return;
  }
  const UsageFailure& failure = std::get<UsageFailure>(outcome);
  if (failure.kind == Kind::RateLimited) {
    // The later end wins: a reader's "in back-off, nothing local" must not cut a long Retry-After.
    std::uint64_t& until = state.backoff[account.id];
    // For an account without an entry, operator[] has just made one of 0, so the failure's own end
    // is taken.
    until = std::max(until, failure.until_ms);
  }
  const ProviderStatus status = failure_status(failure, now);
  if (failure.kind == Kind::NeedsAuth || failure.kind == Kind::NothingMetered) {
    state.snapshots.insert_or_assign(account.id, placeholder_snapshot(account, status));
    return;
  }
  auto previous = state.snapshots.find(account.id);
  if (previous == state.snapshots.end() || previous->second.windows.empty()) {
    state.snapshots.insert_or_assign(account.id, placeholder_snapshot(account, status));
    return;
  }
  ProviderSnapshot& kept = previous->second;
  kept.label = account.label;
  // If the clock was set back, the unsigned subtraction would wrap to a huge age; 0 is used
  // instead.
  const std::uint64_t age = now > kept.fetched_at_ms ? now - kept.fetched_at_ms : 0;
  // With windows 10 minutes old (600,000 ms) the failure is shown; at 16 minutes (960,000) they
  // are stale since their fetch. fetched_at_ms is not touched, so the age keeps growing over
  // repeated failures.
  kept.status = age > kFreshWindowsMs ? ProviderStatus::stale(kept.fetched_at_ms) : status;
}

}  // namespace

UsageOutcome read_account_usage(const WorkerInput& input) {
  if (input.account.provider == Agent::Claude) {
    return read_claude_usage(ClaudeInputs{input.account, input.home, input.data, input.in_backoff, input.previous_cli},
                             input.settings);
  }
  return read_codex_usage(input.account.config_dir, input.in_backoff, input.settings);
}

ProviderStatus failure_status(const UsageFailure& failure, std::uint64_t now_ms) {
  switch (failure.kind) {
    case Kind::NeedsAuth: return ProviderStatus::of(ProviderStatus::Kind::NeedsAuth);
    case Kind::SignedOutByOwner: return ProviderStatus::of(ProviderStatus::Kind::SignedOutByOwner);
    case Kind::AccessDenied: return ProviderStatus::of(ProviderStatus::Kind::AccessDenied);
    // These two show as stale from now_ms on, not as errors.
    case Kind::TokenExpired:
    case Kind::RateLimited: return ProviderStatus::stale(now_ms);
    case Kind::HttpStatus: return ProviderStatus::error("http", std::to_string(failure.status));
    case Kind::NothingMetered: return ProviderStatus::unsupported("nothingMetered");
    case Kind::Timeout: return ProviderStatus::error("timeout");
    case Kind::CurlMissing: return ProviderStatus::error("curlMissing");
    // Masking text that curl_get has already masked changes nothing, and this also covers messages
    // that were not, such as the one for a process that did not start.
    case Kind::Network: return ProviderStatus::error("network", hide_bearer_tokens(failure.message));
  }
  // Reached only by a value without a case. With no default above, a compiler can warn when a new
  // kind is left out.
  return ProviderStatus::error("network");
}

void read_usage(UsagePart& usage, const std::vector<AgentAccount>& accounts, const std::filesystem::path& home,
                const std::filesystem::path& data, const CollectionSettings& settings) {
  {
    std::lock_guard lock(usage.mutex);
    usage.value.last_refresh = SteadyClock::now();
  }
  auto channel = std::make_shared<ResultChannel>();
  std::size_t started = 0;
  for (const AgentAccount& account : accounts) {
    WorkerInput input{account, home, data, false, std::nullopt, settings.readers};
    {
      // Locked per account and released before the thread starts, so the bar can read the state in
      // between.
      std::lock_guard lock(usage.mutex);
      const std::uint64_t now = settings.readers.wall_ms();
      if (auto until = usage.value.backoff.find(account.id); until != usage.value.backoff.end()) {
        // Strictly later: at the very millisecond the back-off ends, requests are allowed again.
        input.in_backoff = until->second > now;
      }
      if (auto kept = usage.value.claude_readings.find(account.id); kept != usage.value.claude_readings.end()) {
        input.previous_cli = kept->second;
      }
    }
    try {
      // Detached because the collection may return while a slow reader still runs. The thread
      // therefore owns its input and a share of the channel and refers to no local variable here.
      // If it cannot start, its sender is destroyed and the count falls back.
      std::thread(usage_worker, std::move(input), ResultSender(channel)).detach();
      ++started;
    } catch (const std::system_error&) {
      // No thread to be had: this account counts as timed out.
    }
  }

  std::map<std::string, UsageOutcome> outcomes;
  {
    // One deadline for all workers together, on the steady clock, so a change of the wall clock
    // neither shortens nor extends it.
    const auto deadline = SteadyClock::now() + settings.deadline;
    std::unique_lock lock(channel->mutex);
    while (outcomes.size() < started) {
      // Waiting releases the mutex so that workers can send. The predicate also catches a change
      // made before the wait began, and ignores wake-ups without one.
      channel->changed.wait_until(lock, deadline, [&] { return !channel->arrived.empty() || channel->senders == 0; });
      while (!channel->arrived.empty()) {
        auto& [id, outcome] = channel->arrived.front();
        outcomes.insert_or_assign(std::move(id), std::move(outcome));
        channel->arrived.pop_front();
      }
      // Tested after the queue is emptied, under the same lock, so an outcome sent just before the
      // last sender went is not lost. A worker that threw sends nothing, so the loop condition
      // alone might not end the wait.
      if (channel->senders == 0 || SteadyClock::now() >= deadline) break;
    }
    // Late workers find the channel closed and end without effect.
    channel->receiving = false;
  }

  // Held through the write below, so the cache file matches the state just merged.
  std::lock_guard lock(usage.mutex);
  for (const AgentAccount& account : accounts) {
    const std::uint64_t now = settings.readers.wall_ms();
    auto found = outcomes.find(account.id);
    // No outcome means the thread did not start, its reader threw or it was late.
    merge_outcome(usage.value, account, found != outcomes.end() ? found->second : UsageFailure::of(Kind::Timeout), now);
  }
  write_usage_cache(usage_cache_path(data), usage.value.snapshots, usage.value.backoff);
}

std::vector<ProviderSnapshot> visible_snapshots(UsagePart& usage, const std::vector<AgentAccount>& accounts) {
  std::vector<ProviderSnapshot> list;
  std::lock_guard lock(usage.mutex);
  for (const AgentAccount& account : accounts) {
    auto found = usage.value.snapshots.find(account.id);
    if (found == usage.value.snapshots.end()) {
      list.push_back(placeholder_snapshot(account, ProviderStatus::stale(0)));
      continue;
    }
    // A copy: the account's current details reach the bar without a new reading and without
    // changing the stored snapshot.
    ProviderSnapshot snapshot = found->second;
    snapshot.label = account.label;
    snapshot.account = account.account;
    snapshot.config_dir = account.config_dir;
    list.push_back(std::move(snapshot));
  }
  return list;
}

}  // namespace quenda::notch
