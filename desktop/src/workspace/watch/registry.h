// The watches the page asked for, and the thread "fs-watch" that turns the watcher's notifications
// into one "fs://change" event per watch and batch. Watches do not descend: a watched folder
// reports changes to itself and to its direct entries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "workspace/watch/watcher.h"

namespace quenda::watch {

using WatchId = std::uint64_t;

struct FileChangeEvent {
  WatchId id = 0;
  std::string path;   // the watch's path as first given, not the entry that changed inside it
  std::string kind;   // "changed", "removed" or "replaced"
  bool dir = false;
  bool operator==(const FileChangeEvent&) const = default;
};

nlohmann::ordered_json file_change_json(const FileChangeEvent& event);

// Which watch ids use which path, shared with the "fs-watch" thread.
struct WatchBook {
  struct Entry {
    std::string path;    // as given
    std::string target;  // watch_key of the path, counted in `targets`
    bool dir = false;
  };
  std::map<std::string, std::uint32_t> targets;  // the watcher watches a target while it is counted
  std::map<WatchId, Entry> watches;
};

// The watcher, its queue and the book, each behind its own lock. Locks are taken in the order
// registry maps, book, watcher.
struct WatchHub {
  std::mutex watcher_mutex;
  std::unique_ptr<FileWatcher> watcher;  // none when it could not be made
  std::shared_ptr<NotificationQueue> queue;
  std::mutex book_mutex;
  WatchBook book;
};

enum class WatchMatch { None, Change, SelfAffected };

// Whether `notification` concerns the watch `entry`, and whether it hit the watched path itself
// (removed, renamed, or created anew).
WatchMatch match_watch_event(const Notification& notification, const WatchBook::Entry& entry);

class WatchRegistry {
 public:
  using Emit = std::function<void(const FileChangeEvent&)>;

  // No watcher: every watch is refused with "Observador de arquivos indisponível".
  WatchRegistry();
  // Makes the watcher; when it cannot be made the registry has none and nothing is reported.
  explicit WatchRegistry(Emit emit);

  bool has_watcher();
  // The receiving end for watch_loop; null without a watcher.
  std::shared_ptr<NotificationQueue> queue() const { return hub_->queue; }

  // The id of the watch of `path`: the same id again for a path already watched.
  std::variant<WatchId, std::string> watch(const std::string& path);
  // Gives up one use of the watch; the last use ends it. Unknown ids are ignored.
  void unwatch(WatchId id);

  // The body of "fs-watch": runs until the queue closes or the watcher fails.
  void watch_loop();

 private:
  struct Watched {
    std::string path;
    std::uint32_t count = 0;
    bool dir = false;
  };

  std::optional<std::string> add_watch(WatchId id, const std::string& path, bool dir);
  void remove_watch(WatchId id);
  void flush(std::map<WatchId, bool> pending);

  std::shared_ptr<WatchHub> hub_ = std::make_shared<WatchHub>();
  std::mutex maps_mutex_;
  std::map<std::string, WatchId> by_path_;  // by watch_key
  std::map<WatchId, Watched> by_id_;
  WatchId next_id_ = 0;
  Emit emit_;
};

}  // namespace quenda::watch
