/*
 * Shares one watch among callers of the same path and turns raw notifications into batched change
 * events. by_id_ and by_path_, under maps_mutex_, record what callers asked for; the hub's book,
 * under book_mutex, is what watch_loop matches against. Where locks nest, the order is
 * maps_mutex_, book_mutex, watcher_mutex, and new code must keep it to avoid a deadlock.
 * watch_loop lets go of the book before flush takes maps_mutex_.
 */
#include "workspace/watch/registry.h"

#include <sys/stat.h>

#include <chrono>
#include <vector>

namespace quenda::watch {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A batch goes out after 80 ms without a notification. Under a steady stream, say one every 50 ms,
// that gap never comes, and the 400 ms limit sends it instead.
constexpr auto kQuietWindow = 80ms;
constexpr auto kBatchLimit = 400ms;

constexpr const char* kNoWatcher = "Observador de arquivos indisponível";

// stat follows links, so a link to a folder counts as a folder.
bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat does not follow links, so a link whose target is gone still counts as present.
bool exists_here(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

nlohmann::ordered_json file_change_json(const FileChangeEvent& event) {
  return {{"id", event.id}, {"path", event.path}, {"kind", event.kind}, {"dir", event.dir}};
}

WatchMatch match_watch_event(const Notification& notification, const WatchBook::Entry& entry) {
  using K = Notification::Kind;
  using S = Notification::Sub;
  // A folder's entry also concerns paths whose parent_key is its target, but only the target's own
  // path sets `itself`. The root is kept out of the parent test.
  bool concerns = false, itself = false;
  for (const auto& path : notification.paths) {
    if (path == entry.target) concerns = itself = true;
    else if (entry.dir && path != "/" && parent_key(path) == entry.target) concerns = true;
  }
  if (!concerns) return WatchMatch::None;
  // Creation counts because a file saved by replacement can show up as a new file at the same
  // path. The same kinds on a folder's child yield a plain Change.
  const bool hits_path = (notification.kind == K::Remove && notification.sub != S::Other) ||
                         (notification.kind == K::Modify && notification.sub == S::Name) ||
                         (notification.kind == K::Create && (notification.sub == S::Any || notification.sub == S::File));
  return itself && hits_path ? WatchMatch::SelfAffected : WatchMatch::Change;
}

WatchRegistry::WatchRegistry() = default;

WatchRegistry::WatchRegistry(Emit emit) : emit_(std::move(emit)) {
  auto queue = std::make_shared<NotificationQueue>();
  // If no watcher can be made, the hub gets neither watcher nor queue: watch then refuses each
  // path and watch_loop returns at once.
  if (auto watcher = FileWatcher::create(queue)) {
    hub_->watcher = std::move(watcher);
    hub_->queue = std::move(queue);
  }
}

bool WatchRegistry::has_watcher() {
  std::lock_guard lock(hub_->watcher_mutex);
  return hub_->watcher != nullptr;
}

// Gives an id or a message for the user. Two calls for the same path return the same id with a
// count of 2, so each needs its own unwatch.
std::variant<WatchId, std::string> WatchRegistry::watch(const std::string& path) {
  if (!has_watcher()) return std::string(kNoWatcher);
  if (path.empty() || path.front() != '/') return std::string("Caminho precisa ser absoluto");
  const std::string key = watch_key(path);
  // Held until the maps are filled, so two callers with the same new path cannot both create an
  // id.
  std::lock_guard lock(maps_mutex_);
  if (auto known = by_path_.find(key); known != by_path_.end()) {
    if (auto entry = by_id_.find(known->second); entry != by_id_.end()) {
      ++entry->second.count;
      return known->second;
    }
  }
  const bool dir = is_folder(path);
  const WatchId id = ++next_id_;
  // The maps are written only after this succeeds, so a refusal leaves no entry behind; the id
  // number is used up all the same.
  if (auto failure = add_watch(id, path, dir)) return std::move(*failure);
  by_id_[id] = {path, 1, dir};
  by_path_[key] = id;
  return id;
}

void WatchRegistry::unwatch(WatchId id) {
  std::lock_guard lock(maps_mutex_);
  auto entry = by_id_.find(id);
  // An id may already be gone because flush reported its path as removed, so an unknown one is
  // ignored.
  if (entry == by_id_.end()) return;
  if (entry->second.count > 1) {
    --entry->second.count;
    return;
  }
  // Goes first because it reads the path through `entry`, which the next line invalidates.
  by_path_.erase(watch_key(entry->second.path));
  by_id_.erase(entry);
  remove_watch(id);
}

std::optional<std::string> WatchRegistry::add_watch(WatchId id, const std::string& path, bool dir) {
  const std::string target = watch_key(path);
  std::lock_guard book_lock(hub_->book_mutex);
  WatchBook& book = hub_->book;
  // Only the first id on a target asks the watcher. A refusal returns before the book is changed,
  // so counts and watches stay in step.
  if (!book.targets.contains(target)) {
    std::lock_guard watcher_lock(hub_->watcher_mutex);
    if (!hub_->watcher) return std::string(kNoWatcher);
    if (auto refused = hub_->watcher->watch(target)) return "Não foi possível observar " + path + ": " + *refused;
  }
  ++book.targets[target];
  book.watches[id] = {path, target, dir};
  return std::nullopt;
}

void WatchRegistry::remove_watch(WatchId id) {
  std::lock_guard book_lock(hub_->book_mutex);
  WatchBook& book = hub_->book;
  auto entry = book.watches.find(id);
  if (entry == book.watches.end()) return;
  // Copied because the entry that holds it is erased on the next line.
  const std::string target = entry->second.target;
  book.watches.erase(entry);
  auto counted = book.targets.find(target);
  if (counted == book.targets.end()) return;
  if (counted->second >= 2) {
    --counted->second;
    return;
  }
  book.targets.erase(counted);
  std::lock_guard watcher_lock(hub_->watcher_mutex);
  if (hub_->watcher) hub_->watcher->unwatch(target);
}

void WatchRegistry::watch_loop() {
  const std::shared_ptr<NotificationQueue> queue = hub_->queue;
  if (!queue) return;
  std::map<WatchId, bool> pending;
  // When the first notification of the pending batch came; meaningful while `pending` holds any.
  Clock::time_point batch_began{};
  for (;;) {
    bool closed = false;
    // With nothing pending the thread sleeps until a notification or the end comes.
    const Clock::time_point until = pending.empty() ? Clock::time_point::max() : Clock::now() + kQuietWindow;
    auto message = queue->pop_until(until, closed);
    // A batch still pending at the end is dropped, not sent.
    if (closed || (message && std::holds_alternative<WatchFailure>(*message))) return;
    if (message) {
      const auto& notification = std::get<Notification>(*message);
      std::lock_guard book_lock(hub_->book_mutex);
      for (const auto& [id, entry] : hub_->book.watches) {
        const WatchMatch match = match_watch_event(notification, entry);
        if (match == WatchMatch::None) continue;
        if (pending.empty()) batch_began = Clock::now();
        // Once set, the mark stays for the batch: a removal followed by a plain change is still
        // handled as a removal.
        pending[id] = pending[id] || match == WatchMatch::SelfAffected;
      }
    }
    if (!pending.empty() && (!message || Clock::now() - batch_began >= kBatchLimit)) {
      flush(std::exchange(pending, {}));
    }
  }
}

// Ids released since the batch began are skipped, so their callers hear nothing more.
void WatchRegistry::flush(std::map<WatchId, bool> pending) {
  std::vector<FileChangeEvent> events;
  {
    std::lock_guard lock(maps_mutex_);
    for (const auto& [id, affected] : pending) {
      auto entry = by_id_.find(id);
      if (entry == by_id_.end()) continue;
      // A copy, since the removed case erases the entry and still needs its path.
      const Watched watched = entry->second;
      if (!affected) {
        events.push_back({id, watched.path, "changed", watched.dir});
        continue;
      }
      // The path itself went away or was replaced: watch whatever is there now under the same id.
      remove_watch(id);
      // Removing first lets the target's count fall to zero, so that add_watch asks the watcher
      // anew. A refusal here is reported as a removal.
      if (exists_here(watched.path) && !add_watch(id, watched.path, watched.dir)) {
        events.push_back({id, watched.path, "replaced", watched.dir});
      } else {
        // The id is dead from here on; a later watch of this path gets a new one.
        by_id_.erase(entry);
        by_path_.erase(watch_key(watched.path));
        events.push_back({id, watched.path, "removed", watched.dir});
      }
    }
  }
  // Events are sent after the lock is released, so a receiver may call watch or unwatch without
  // blocking on maps_mutex_.
  if (!emit_) return;
  for (const auto& event : events) emit_(event);
}

}  // namespace quenda::watch
